/*
 * SimSocket wraps a Unix stream socket to the emulator. connect opens it, send writes a request
 * header then its payload, and receive reads one reply header and payload. All transfers are
 * non-blocking, with poll bounding each wait by an optional deadline. receive keeps its progress
 * in incoming, header_got and payload_got, so a reply cut short by a deadline is resumed by the
 * next call. A failure stores its reason text.
 */
#include "velk/usb/sim_client_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Why the connection failed: errno 0 means the emulator closed it.
std::string connection_error(ssize_t n) {
    // Reads errno, so it must come straight after the failing send or recv.
    return n == 0 ? "closed by the emulator" : std::strerror(errno);
}

}  // namespace

SimSocket::~SimSocket() { close(); }

int SimSocket::connect(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else if (path.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
    } else {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = errno;
        }
    }
    // Returns 0 or the errno value, with fd back at -1 on failure.
    if (error != 0) close();
    return error;
}

void SimSocket::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool SimSocket::ready(short events, Deadline deadline) {
    while (true) {
        int wait_ms = -1;
        // Rounded up so 0.3 ms left polls 1 ms instead of 0; a passed deadline gives 0, no
        // deadline -1, waiting for ever.
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n > 0) return true;  // errors and hang-ups show in the transfer that follows
        if (n == 0) return false;
        // EINTR polls again with the time recomputed; other poll errors count as ready so the
        // following send or recv reports them.
        if (errno != EINTR) return true;
    }
}

SimSocket::Result SimSocket::fail(const std::string& why) {
    reason = why;
    return Result::failed;
}

SimSocket::Result SimSocket::send(const simwire::RequestHeader& request, const BYTE* payload,
                                  uint32_t payload_len, Deadline deadline) {
    struct Piece {
        const char* data;
        size_t len;
    };
    // A zero-length payload skips the inner loop, so a null pointer is never read.
    for (Piece piece : {Piece{reinterpret_cast<const char*>(&request), sizeof request},
                        Piece{reinterpret_cast<const char*>(payload), payload_len}}) {
        while (piece.len > 0) {
            // Unlike receive, running out of time here is a failure, not Result::late.
            if (!ready(POLLOUT, deadline)) return fail("the emulator takes no more requests");
            // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
            const ssize_t n = ::send(fd, piece.data, piece.len, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return fail(connection_error(n));
            piece.data += n;
            piece.len -= static_cast<size_t>(n);
        }
    }
    return Result::done;
}

SimSocket::Result SimSocket::receive(Reply& reply, Deadline deadline) {
    constexpr size_t header_size = sizeof incoming.header;
    // The payload size stays 0 until the header is complete, so the header is read first.
    while (header_got < header_size || payload_got < incoming.payload.size()) {
        // Partial state is kept for the next call.
        if (!ready(POLLIN, deadline)) return Result::late;
        const bool header = header_got < header_size;
        char* into = header ? reinterpret_cast<char*>(&incoming.header) + header_got
                            : reinterpret_cast<char*>(incoming.payload.data()) + payload_got;
        const size_t want =
            header ? header_size - header_got : incoming.payload.size() - payload_got;
        const ssize_t n = ::recv(fd, into, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return fail(connection_error(n));
        if (!header) {
            payload_got += static_cast<size_t>(n);
            continue;
        }
        header_got += static_cast<size_t>(n);
        if (header_got < header_size) continue;
        // Checked before the resize, bounding the allocation to kMaxPayload.
        if (incoming.header.payload_len > simwire::kMaxPayload) {
            return fail("reply of " + std::to_string(incoming.header.payload_len) + " bytes");
        }
        incoming.payload.resize(incoming.header.payload_len);
    }
    reply = std::move(incoming);
    // Resets the state for the next reply.
    incoming = Reply{};
    header_got = 0;
    payload_got = 0;
    return Result::done;
}
