/*
 * Backs an in-memory file with a memfd reached through its /proc/self/fd path, and turns any I/O
 * failure into an aborting finding through fail.
 */
#include "fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace fuzz {

MemoryFile::MemoryFile(std::string_view content) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) fail("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // write may take fewer bytes than asked, so the loop resumes at `done`; zero or an error stops
    // through fail.
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
        if (n <= 0) fail("writing the in-memory file failed");
        done += static_cast<size_t>(n);
    }
}

MemoryFile::~MemoryFile() { ::close(fd_); }

std::string MemoryFile::content() const {
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
        // pread reads from `at` and leaves the file offset unchanged, so content works wherever
        // the earlier writes left it.
        const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
        if (n < 0) fail("reading the in-memory file failed");
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

void fail(const std::string& what) {
    std::fprintf(stderr, "\n==== invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
