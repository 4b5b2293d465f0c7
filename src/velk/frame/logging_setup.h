// Applies --loglevel and --logformat to every easylogging++ logger.
#pragma once

#include <string>

namespace velk {

// loglevel is compared case-insensitively with trace, debug, verbose, info, warning, error,
// fatal and disable; any other word keeps the library default (every level on).
void configure_logging(const std::string& loglevel, const std::string& logformat);

}  // namespace velk
