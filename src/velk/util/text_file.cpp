#include "velk/util/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk {

namespace {

// Reads fd to its end; false on a read error.
bool read_all(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

TextFile read_text_file(const std::string& path) {
    // Non-blocking, so that a FIFO is opened at once and refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        struct stat status;
        return {::stat(path.c_str(), &status) != 0 ? TextFile::missing : TextFile::unreadable, ""};
    }
    TextFile file{TextFile::unreadable, ""};
    struct stat status;
    if (::fstat(fd, &status) != 0)
        file.status = TextFile::unreadable;
    else if (S_ISDIR(status.st_mode))
        file.status = TextFile::directory;
    else if (!S_ISREG(status.st_mode))
        file.status = TextFile::not_regular;
    else if (read_all(fd, file.text))
        file.status = TextFile::read;
    ::close(fd);
    if (file.status != TextFile::read) file.text.clear();
    return file;
}

}  // namespace velk
