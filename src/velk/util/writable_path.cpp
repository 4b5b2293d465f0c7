/*
 * An existing path is checked for write access itself; a new name needs write and search access to
 * its parent directory.
 */
#include "velk/util/writable_path.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velk {

bool writable_path(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return !S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
    const size_t slash = path.find_last_of('/');
    // E.g. "out.txt" checks ".", "/x" checks "/", and "a/b.txt" checks "a".
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

}  // namespace velk
