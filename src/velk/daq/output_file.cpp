/*
 * Buffers writes in a 64 KiB block and passes them to the system's write, keeping the first errno
 * so that every later write throws it again until the file is reopened.
 */
#include "velk/daq/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

OutputFile::~OutputFile() {
    if (fd < 0) return;
    // After a failure the buffer is not written; errors of this flush and of close are dropped.
    if (failure == 0) flush();
    ::close(fd);
}

void OutputFile::open_with(const std::string& path, int flags) {
    name = path;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0) throw std::string("Cannot open: ") + path;
    failure = 0;
    used = 0;
    buffer.resize(buffer_size);
}

void OutputFile::open(const std::string& path, bool truncate_now) {
    open_with(path, 0);
    if (truncate_now) truncate();
}

void OutputFile::open_for_append(const std::string& path) { open_with(path, O_APPEND); }

void OutputFile::truncate() {
    struct stat st {};
    // If fstat fails, the file is truncated all the same.
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return;
    if (ftruncate(fd, 0) != 0) throw std::string("Cannot open: ") + name;
}

void OutputFile::fail(int error) {
    if (failure == 0) failure = error;
    throw "Cannot write " + name + ": " + std::strerror(failure);
}

int OutputFile::write_through(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, data, n);
        if (k < 0 && errno == EINTR) continue;
        // A write returning 0 is reported as EIO, so the loop cannot spin without progress.
        if (k <= 0) return k < 0 ? errno : EIO;
        data += k;
        n -= static_cast<size_t>(k);
    }
    return 0;
}

int OutputFile::flush() {
    const size_t n = used;
    used = 0;
    return write_through(buffer.data(), n);
}

void OutputFile::write(const char* data, size_t n) {
    if (failure != 0) fail(failure);
    if (used + n <= buffer.size()) {
        std::memcpy(buffer.data() + used, data, n);
        used += n;
        return;
    }
    // With 60000 bytes buffered, 10000 more flush the 60000 and then fill the buffer afresh; n of
    // 64 KiB or more is written straight through.
    if (const int error = flush()) fail(error);
    if (n >= buffer.size()) {
        if (const int error = write_through(data, n)) fail(error);
        return;
    }
    std::memcpy(buffer.data(), data, n);
    used = n;
}

void OutputFile::close() {
    if (fd < 0) return;
    int error = failure == 0 ? flush() : 0;
    if (::close(fd) != 0 && error == 0 && failure == 0) error = errno;
    // fd is cleared before throwing so that the destructor does not close it again.
    fd = -1;
    if (error != 0) fail(error);
}
