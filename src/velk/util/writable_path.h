// Whether a results file could be written, asked before a long measurement starts: a scan of
// many minutes must not end in a file that cannot be created.
#pragma once

#include <string>

namespace velk {

// True when `path` is an existing file (not a directory) we may write, or a new name in a
// directory we may create files in. Creates nothing.
bool writable_path(const std::string& path);

}  // namespace velk
