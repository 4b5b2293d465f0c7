/*
 * Blocking send and receive loops that retry on EINTR and on partial transfers, plus building an
 * AF_UNIX address from a path and connecting a stream socket to it.
 */
#include "daemon/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ksim {

ReadResult read_exact(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // A zero return (the peer closed) and any error other than EINTR end the read the same
        // way; only the count read so far tells closed from truncated.
        if (n <= 0) return done == 0 ? ReadResult::kClosed : ReadResult::kTruncated;
        done += static_cast<size_t>(n);
    }
    return ReadResult::kOk;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, so its length must be below the size of
    // sun_path; an empty path is refused too.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path '" + path + "' must be 1 to " +
                                 std::to_string(sizeof address.sun_path - 1) + " characters");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int connect_unix(const std::string& path) {
    const sockaddr_un address = unix_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("cannot create a socket: ") + strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because close could overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot connect to " + path + ": " + strerror(error));
    }
    return fd;
}

}  // namespace ksim
