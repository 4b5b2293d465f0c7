// Small helpers for the Unix stream socket the emulator speaks on.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>

namespace ksim {

enum class ReadResult { kOk, kClosed, kTruncated };

// Reads exactly `size` bytes. kClosed: the peer closed before the first byte; kTruncated: it
// closed (or failed) part way.
ReadResult read_exact(int fd, void* data, size_t size);
// Writes all bytes, without SIGPIPE when the peer has gone; false when it could not.
bool write_all(int fd, const void* data, size_t size);

// Throws std::runtime_error when the path does not fit a socket address.
sockaddr_un unix_address(const std::string& path);
// A connected client socket; throws std::runtime_error naming the path on failure.
int connect_unix(const std::string& path);

}  // namespace ksim
