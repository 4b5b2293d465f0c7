// Applies --loglevel and --logformat to every easylogging++ logger.
#pragma once

#include <string>

namespace velk {

// loglevel is compared case-insensitively with trace, debug, verbose, info, warning, error,
// fatal and disable; any other word is refused (a std::string message naming the levels)
// before anything is changed.
void configure_logging(const std::string& loglevel, const std::string& logformat);

}  // namespace velk
