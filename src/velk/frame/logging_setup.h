// Applies --loglevel and --logformat to every easylogging++ logger, and chooses where the
// console copy of the log goes.
#pragma once

#include <string>

namespace velk {

// Standard output normally; standard error when a command writes its data to standard output,
// which must then carry nothing else. The log file is written either way.
enum class LogConsole { standard_output, standard_error };

// loglevel is compared case-insensitively with trace, debug, verbose, info, warning, error,
// fatal and disable; any other word is refused (a std::string message naming the levels)
// before anything is changed.
void configure_logging(const std::string& loglevel, const std::string& logformat,
                       LogConsole console = LogConsole::standard_output);

}  // namespace velk
