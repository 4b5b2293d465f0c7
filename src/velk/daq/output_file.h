// A file written through a buffer of its own on the system's calls, so that a failing write or
// close is reported with the system's reason, and so that a file can be opened without being
// emptied yet.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class OutputFile {
  public:
    static constexpr size_t buffer_size = 64 * 1024;

    OutputFile() = default;
    // Writes what the buffer holds unless a write failed, and closes; failures are not reported
    // here (close() reports them).
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens path for writing, creating it if needed, and keeps what it holds unless truncate.
    // Throws "Cannot open: <path>".
    void open(const std::string& path, bool truncate);
    // Opens path for appending, creating it if needed. Throws "Cannot open: <path>".
    void open_for_append(const std::string& path);
    // Empties a regular file; other files (devices, FIFOs) are left as they are, as opening
    // them with truncation would.
    void truncate();
    // Throws "Cannot write <path>: <reason>" on the first failure.
    void write(const char* data, size_t n);
    // Writes what the buffer holds and closes; throws like write.
    void close();

    bool is_open() const { return fd >= 0; }
    const std::string& path() const { return name; }

  private:
    void open_with(const std::string& path, int flags);
    // Both return 0 or the errno of the failure.
    int flush();
    int write_through(const char* data, size_t n);
    // Keeps the first failure: every later write reports it again.
    [[noreturn]] void fail(int error);

    int fd = -1;
    int failure = 0;
    std::string name;
    std::vector<char> buffer;
    size_t used = 0;
};
