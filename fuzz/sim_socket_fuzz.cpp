// One client of the kstx-sim daemon sending anything on its socket, served in process by the
// daemon's own connection code over a socket pair, beside a well-formed client that holds the
// second board. Input: a first byte, then either raw bytes (bit 0 clear: sent at once, the
// stream ends) or records the harness turns into requests one at a time (bit 0 set: the handle
// of an earlier answer can be named). Control requests (ctl) are left out: changing any board
// is their purpose; sim_control_fuzz covers them.
// Whatever the client sends, the connection ends (no hang), every answer is a whole reply,
// the second client's board is as it was and still answers, and the first board's interfaces
// are free again once the client has gone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "board/emulator.h"
#include "daemon/connection.h"
#include "daemon/socket_io.h"
#include "fuzz_input.h"
#include "sim_state.h"
#include "sim_wire.h"

namespace {

using simwire::ReplyHeader;
using simwire::RequestHeader;

// A client socket with the daemon's connection serving the other end on a thread.
class Served {
  public:
    explicit Served(ksim::Emulator& emulator) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            fuzz::fail("socketpair failed");
        client = fds[0];
        server = fds[1];
        thread = std::thread([this, &emulator] {
            ksim::Connection(server, emulator, stopping).run();
            // As the server does: the client sees the end once its handles are closed.
            ::shutdown(server, SHUT_RDWR);
        });
    }
    ~Served() {
        ::shutdown(client, SHUT_RDWR);
        thread.join();
        ::close(client);
        ::close(server);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    void send(const RequestHeader& h, const std::vector<uint8_t>& payload = {}) {
        if (!ksim::write_all(client, &h, sizeof h) ||
            !ksim::write_all(client, payload.data(), payload.size()))
            fuzz::fail("a request could not be sent");
    }
    // The next reply, if one comes within `patience_ms` (-1: wait); false when none comes or
    // the connection ended.
    bool receive(ReplyHeader& h, std::vector<uint8_t>& payload, int patience_ms) {
        pollfd p{client, POLLIN, 0};
        int ready;
        // libFuzzer's timer interrupts the wait now and then.
        do ready = ::poll(&p, 1, patience_ms);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        const ksim::ReadResult r = ksim::read_exact(client, &h, sizeof h);
        if (r == ksim::ReadResult::kClosed) return false;
        fuzz::check(r == ksim::ReadResult::kOk, "a reply header is cut short");
        fuzz::check(h.payload_len <= simwire::kMaxPayload, "a reply longer than the protocol");
        payload.resize(h.payload_len);
        fuzz::check(
            ksim::read_exact(client, payload.data(), payload.size()) == ksim::ReadResult::kOk,
            "a reply payload is cut short");
        return true;
    }
    ReplyHeader call(const RequestHeader& h, const std::vector<uint8_t>& payload = {}) {
        send(h, payload);
        ReplyHeader reply{};
        std::vector<uint8_t> answer;
        fuzz::check(receive(reply, answer, -1), "the well-formed client gets no answer");
        return reply;
    }

    int client;
    int server;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

RequestHeader request(uint16_t op, uint32_t handle = 0, uint32_t a0 = 0, uint32_t a1 = 0) {
    RequestHeader h{};
    h.op = op;
    h.handle = handle;
    h.args[0] = a0;
    h.args[1] = a1;
    return h;
}

// Raw bytes, sent whole; a control request's op is turned into one that does not exist.
void send_raw(Served& s, std::vector<uint8_t> bytes) {
    for (size_t at = 0; at + sizeof(RequestHeader) <= bytes.size();) {
        RequestHeader h;
        std::memcpy(&h, bytes.data() + at, sizeof h);
        if (h.op == simwire::kControl) {
            h.op = 0;
            std::memcpy(bytes.data() + at, &h, sizeof h);
        }
        if (h.payload_len > simwire::kMaxPayload) break;
        at += sizeof h + h.payload_len;
    }
    if (!bytes.empty() && !ksim::write_all(s.client, bytes.data(), bytes.size())) return;
    ::shutdown(s.client, SHUT_WR);
    ReplyHeader h;
    std::vector<uint8_t> payload;
    while (s.receive(h, payload, -1)) {
    }
}

// A byte, or 0xFF and the 4 bytes of a larger value.
uint32_t read_value(fuzz::ByteReader& in) {
    const uint8_t b = in.byte();
    return b == 0xFF ? static_cast<uint32_t>(in.number(4)) : b;
}

// Requests one at a time from records: the op (a byte), the handle (a byte: the n-th handle an
// open returned, or a value as the arguments when none was or the byte is 0xFF), four
// arguments (values), the payload's length (a byte) and the payload.
void send_records(Served& s, fuzz::ByteReader& in) {
    std::vector<uint32_t> handles;
    while (in.left() > 0) {
        RequestHeader h{};
        h.op = in.byte();
        const uint8_t which = in.byte();
        h.handle =
            which == 0xFF || handles.empty() ? read_value(in) : handles[which % handles.size()];
        for (uint32_t& a : h.args) a = read_value(in);
        const std::span<const uint8_t> taken = in.take(in.byte());
        const std::vector<uint8_t> payload(taken.begin(), taken.end());
        h.payload_len = static_cast<uint32_t>(payload.size());
        if (h.op == simwire::kControl) continue;
        s.send(h, payload);
        ReplyHeader reply{};
        std::vector<uint8_t> answer;
        // A read may wait for bytes that never come, as a driver read does: the client then
        // gives up.
        if (!s.receive(reply, answer, 20)) break;
        if (h.op == simwire::kOpen && reply.status == ksim::kFtOk)
            handles.push_back(reply.values[0]);
    }
    ::shutdown(s.client, SHUT_WR);
    ReplyHeader h;
    std::vector<uint8_t> payload;
    while (s.receive(h, payload, -1)) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ksim::BoardProfile profile = *ksim::builtin_profile("default");
    // The smallest flash that holds the firmware image: a board is built for every input.
    profile.flash = "EPCS1";
    ksim::Emulator emulator({profile, profile}, 1);
    ksim::Board& second = *emulator.boards()[1];

    // The well-formed client: opens the second board's interfaces (devices 2 and 3), starts
    // the FIFO and sets a user register.
    Served holder(emulator);
    const uint32_t a = holder.call(request(simwire::kOpen, 0, 2)).values[0];
    const uint32_t b = holder.call(request(simwire::kOpen, 0, 3)).values[0];
    fuzz::check(a != 0 && b != 0, "the well-formed client cannot open the second board");
    holder.call(request(simwire::kSetBitMode, a, 0xFF, ksim::kModeSyncFifo));
    const std::vector<uint8_t> write_user{0x60, 1, 7, 0x12, 0x34};
    RequestHeader write = request(simwire::kWrite, a);
    write.payload_len = static_cast<uint32_t>(write_user.size());
    holder.call(write, write_user);
    const std::string before = fuzz::board_state(second);

    fuzz::ByteReader in(data, size);
    {
        Served fuzzed(emulator);
        if (in.byte() & 1) {
            send_records(fuzzed, in);
        } else {
            const std::span<const uint8_t> rest = in.rest();
            send_raw(fuzzed, {rest.begin(), rest.end()});
        }
    }

    fuzz::check(
        fuzz::board_state(second) == before,
        "the second client's board changed:\n" + before + "---\n" + fuzz::board_state(second));
    fuzz::check(holder.call(request(simwire::kGetQueueStatus, a)).status == ksim::kFtOk,
                "the well-formed client lost its handle");
    ksim::Board& first = *emulator.boards()[0];
    fuzz::check(!first.interface_a().state().open && !first.interface_b().state().open,
                "the first board stays open after its client has gone");
    return 0;
}
