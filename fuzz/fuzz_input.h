// What the fuzz targets share: the input as a file for the readers that take a path, the check
// that turns a broken invariant into a finding (the targets of src/ also link fuzz_logging.cpp,
// which silences the tool's log before the first input).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

// An unlinked in-memory file named by a /proc/self/fd path: readers and writers that take a
// path use it like any regular file, and nothing is left on disk.
class MemoryFile {
  public:
    explicit MemoryFile(std::string_view content = {});
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return path_; }
    // What the file holds now (a writer may have replaced it through the path).
    std::string content() const;

  private:
    int fd_;
    std::string path_;
};

// A broken invariant: prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);

inline void check(bool holds, const std::string& what) {
    if (!holds) fail(what);
}

// The input as text.
inline std::string_view text_of(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads a structured input from the front: fields first, then the bytes they describe, so that a
// seed is easy to write by hand. An exhausted input reads as zeros.
class ByteReader {
  public:
    ByteReader(const uint8_t* data, size_t size) : rest_(data, size) {}
    uint8_t byte() {
        if (rest_.empty()) return 0;
        const uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    // Little-endian.
    uint64_t number(unsigned bytes) {
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v |= uint64_t{byte()} << (8 * i);
        return v;
    }
    std::span<const uint8_t> take(size_t n) {
        const std::span<const uint8_t> taken = rest_.first(std::min(n, rest_.size()));
        rest_ = rest_.subspan(taken.size());
        return taken;
    }
    std::span<const uint8_t> rest() { return take(rest_.size()); }
    size_t left() const { return rest_.size(); }

  private:
    std::span<const uint8_t> rest_;
};

}  // namespace fuzz
