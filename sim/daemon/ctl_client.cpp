/*
 * Sends one control command over the daemon's Unix socket and waits for its single reply. The
 * request is a header with the control op and payload length, followed by the command bytes. The
 * reply header carries a status and the length of the answer text that follows it. A guard closes
 * the socket on every exit, each throw included, and a status of zero is read as success.
 */
#include "daemon/ctl_client.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "daemon/socket_io.h"
#include "sim_wire.h"

namespace ksim {

namespace {

// Closes the socket whichever way the exchange ends.
class SocketGuard {
  public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() { ::close(fd_); }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

CtlResult send_control(const std::string& socket_path, const std::string& command) {
    // Checked before connecting, so an oversized command never opens a socket.
    if (command.size() > simwire::kMaxPayload) throw std::runtime_error("command too long");
    const SocketGuard socket(connect_unix(socket_path));
    simwire::RequestHeader request{};
    request.op = simwire::kControl;
    request.payload_len = static_cast<uint32_t>(command.size());
    if (!write_all(socket.fd(), &request, sizeof request) ||
        !write_all(socket.fd(), command.data(), command.size())) {
        throw std::runtime_error("cannot send the command to " + socket_path);
    }
    simwire::ReplyHeader reply{};
    // The reply length is bounded before it sizes the buffer, so a garbled header cannot ask for a
    // huge allocation.
    if (read_exact(socket.fd(), &reply, sizeof reply) != ReadResult::kOk ||
        reply.payload_len > simwire::kMaxPayload) {
        throw std::runtime_error("no valid answer from " + socket_path);
    }
    std::vector<char> text(reply.payload_len);
    if (read_exact(socket.fd(), text.data(), text.size()) != ReadResult::kOk) {
        throw std::runtime_error("truncated answer from " + socket_path);
    }
    return {reply.status == 0, std::string(text.begin(), text.end())};
}

}  // namespace ksim
