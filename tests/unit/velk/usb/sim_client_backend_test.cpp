/*
 * Tests the emulator client backend from make_sim_backend against ScriptedEmulator, a Unix-socket
 * server thread that records each request and answers with a Reply built by a per-test handler.
 * The simwire headers carry an operation, a server handle and four argument words one way, and a
 * status, two values and a payload back. The tests check how backend calls map onto these
 * messages, how replies and statuses come back, and how a reply that arrives after a read's
 * time-out is ordered against later calls. A lost or malformed connection must fail every later
 * call while logging once. UsbLogCapture collects the backend's log lines for comparison.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usb_log_capture.h"
#include "velk/usb/d2xx_backends.h"
#include "velk/usb/fixed_text.h"
#include "velk/usb/wire/sim_wire.h"

namespace {

using Bytes = std::vector<BYTE>;

// One received request. The payload is read to exactly header.payload_len bytes.
struct Request {
    simwire::RequestHeader header;
    Bytes payload;
};

struct Reply {
    uint32_t status = 0;
    uint32_t values[2] = {0, 0};
    Bytes payload;
    std::optional<uint32_t> announced_len;  // a payload length other than the payload's
    bool hang_up = false;                   // close the connection instead of answering
};

// recv may return fewer bytes than asked, so it loops. A result of 0 (peer closed) or an error
// returns false, which ends the serve loop.
bool read_exactly(int fd, void* data, size_t len) {
    auto* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// end the test process. Errors stop the write silently.
void write_all(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// An emulator stand-in on a Unix socket in a fresh directory: it serves one connection,
// records every request and answers each with what the handler returns.
class ScriptedEmulator {
  public:
    using Handler = std::function<Reply(const Request&)>;

    // mkdtemp gives each emulator its own directory, so concurrent tests cannot bind the same
    // socket path. The zeroed sockaddr plus strncpy of size minus one keeps sun_path terminated.
    // The server thread starts last, after listener is set up.
    explicit ScriptedEmulator(Handler handler) : handler(std::move(handler)) {
        char dir_template[] = "/tmp/kstx-sim-client-XXXXXX";
        const char* made = ::mkdtemp(dir_template);
        if (!made) ADD_FAILURE() << "cannot create a directory for the socket";
        dir = made ? made : "/tmp";
        path = dir + "/sim.sock";
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
        }
        server = std::thread([this] { serve(); });
    }

    // Shutting down the listener and the live connection wakes a serve thread blocked in accept or
    // recv, so join does not hang. The descriptors are closed only after join, once the thread no
    // longer uses them.
    ~ScriptedEmulator() {
        ::shutdown(listener, SHUT_RDWR);
        int fd = connection.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        server.join();
        ::close(listener);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }

    ScriptedEmulator(const ScriptedEmulator&) = delete;
    ScriptedEmulator& operator=(const ScriptedEmulator&) = delete;

    // Returns a copy under the lock because the server thread appends while tests read.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    std::string path;

  private:
    // Serves a single connection. Each request is recorded before the handler runs, so a handler
    // that blocks (see Gate) has already made its request visible. A hang_up reply closes the
    // connection without sending any header.
    void serve() {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        connection = fd;
        Request request;
        while (read_exactly(fd, &request.header, sizeof request.header)) {
            request.payload.resize(request.header.payload_len);
            if (!read_exactly(fd, request.payload.data(), request.payload.size())) break;
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(request);
            }
            Reply reply = handler(request);
            if (reply.hang_up) break;
            simwire::ReplyHeader header{};
            header.status = reply.status;
            header.values[0] = reply.values[0];
            header.values[1] = reply.values[1];
            // announced_len can state a length other than the payload actually sent, which lets
            // tests produce malformed replies.
            header.payload_len =
                reply.announced_len.value_or(static_cast<uint32_t>(reply.payload.size()));
            write_all(fd, &header, sizeof header);
            write_all(fd, reply.payload.data(), reply.payload.size());
        }
        // Cleared before close so the destructor does not shut down a descriptor this thread has
        // already given up.
        connection = -1;
        ::close(fd);
    }

    Handler handler;
    std::string dir;
    int listener = -1;
    // Atomic because the server thread writes it and the destructor reads it from the test thread.
    std::atomic<int> connection{-1};
    std::thread server;
    std::mutex mutex;
    std::vector<Request> received;
};

// memcpy copies no terminator, so a serial as long as the field fills it completely. The
// zero-initialised record leaves shorter strings terminated.
simwire::DeviceRecord record(uint32_t locid, const std::string& serial,
                             const std::string& description) {
    simwire::DeviceRecord r{};
    r.flags = 2;
    r.type = 6;
    r.id = 0x04036010;
    r.locid = locid;
    std::memcpy(r.serial, serial.data(), std::min(serial.size(), sizeof r.serial));
    std::memcpy(r.description, description.data(),
                std::min(description.size(), sizeof r.description));
    return r;
}

// The count is passed separately so a test can make it disagree with the number of records
// carried.
Reply listing(const std::vector<simwire::DeviceRecord>& records, uint32_t count) {
    Reply reply;
    reply.values[0] = count;
    const auto* bytes = reinterpret_cast<const BYTE*>(records.data());
    reply.payload.assign(bytes, bytes + records.size() * sizeof(simwire::DeviceRecord));
    return reply;
}

// The socket's directory does not exist, so every connect fails with ENOENT. Three failing calls
// must still produce only one error log line. count is reset from 7 to 0.
TEST(SimClientBackendTest, UnreachableEmulatorIsReportedOnce) {
    UsbLogCapture log;
    const std::string path = "/tmp/kstx-no-such-dir/sim.sock";
    auto backend = make_sim_backend(path);
    DWORD count = 7;
    EXPECT_EQ(backend->create_device_info_list(&count), FT_OTHER_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(backend->create_device_info_list(&count), FT_OTHER_ERROR);
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(backend->open(0, &handle), FT_OTHER_ERROR);
    EXPECT_EQ(log.at(el::Level::Error),
              (std::vector<std::string>{"Cannot reach the board emulator at " + path +
                                        ": No such file or directory"}));
    EXPECT_EQ(backend->last_error_text(handle),
              "emulator: cannot reach " + path + ": No such file or directory");
}

TEST(SimClientBackendTest, ListsTheEmulatedDevices) {
    ScriptedEmulator emulator([](const Request& request) {
        EXPECT_EQ(request.header.op, simwire::kListDevices);
        return listing({record(0x11, "KX1A", "Kestrelix KX1 A"),
                        record(0x12, "0123456789ABCDEF", "Kestrelix KX1 B")},
                       2);
    });
    auto backend = make_sim_backend(emulator.path);
    DWORD count = 0;
    ASSERT_EQ(backend->create_device_info_list(&count), FT_OK);
    EXPECT_EQ(count, 2u);

    // With room for 1 node, only nodes[0] is filled and capacity reports 1. nodes[1] stays zeroed.
    // The second call with room for 3 reports the 2 listed devices.
    FT_DEVICE_LIST_INFO_NODE nodes[3] = {};
    DWORD capacity = 1;
    EXPECT_EQ(backend->get_device_info_list(nodes, &capacity), FT_OK);
    EXPECT_EQ(capacity, 1u);
    EXPECT_EQ(fixed_text(nodes[1].SerialNumber), "");

    capacity = 3;
    EXPECT_EQ(backend->get_device_info_list(nodes, &capacity), FT_OK);
    EXPECT_EQ(capacity, 2u);
    EXPECT_EQ(fixed_text(nodes[0].SerialNumber), "KX1A");
    EXPECT_EQ(fixed_text(nodes[0].Description), "Kestrelix KX1 A");
    EXPECT_EQ(nodes[0].LocId, 0x11u);
    EXPECT_EQ(nodes[0].ID, 0x04036010u);
    EXPECT_EQ(nodes[0].Type, 6u);
    EXPECT_EQ(nodes[0].Flags, 2u);
    // A serial filling its whole field is cut to leave room for the terminating NUL.
    EXPECT_EQ(fixed_text(nodes[1].SerialNumber), "0123456789ABCDE");
    // Both get_device_info_list calls are served from the listing fetched by
    // create_device_info_list, without new requests.
    EXPECT_EQ(emulator.requests().size(), 1u);
}

TEST(SimClientBackendTest, RejectsAListingWhoseSizeDisagreesWithItsCount) {
    ScriptedEmulator emulator(
        [](const Request&) { return listing({record(0x11, "KX1A", "Kestrelix KX1 A")}, 2); });
    auto backend = make_sim_backend(emulator.path);
    // One record but a count of 2: the listing is refused with FT_IO_ERROR and count drops from 5
    // to 0.
    DWORD count = 5;
    EXPECT_EQ(backend->create_device_info_list(&count), FT_IO_ERROR);
    EXPECT_EQ(count, 0u);
}

struct CallCase {
    const char* name;
    // Each case names a backend call, the operation it must send and the four argument words
    // expected in the header, with unused words zero.
    std::function<FT_STATUS(D2xxBackend&, FT_HANDLE)> call;
    uint16_t op;
    std::vector<uint32_t> args;
};

TEST(SimClientBackendTest, CallsCarryTheServerHandleAndTheirArguments) {
    ScriptedEmulator emulator([](const Request& request) {
        Reply reply;
        // The emulator's values[0] for an open becomes the FT_HANDLE itself, so every later
        // request must carry 77 back.
        if (request.header.op == simwire::kOpen) reply.values[0] = 77;
        return reply;
    });
    auto backend = make_sim_backend(emulator.path);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(backend->open(5, &handle), FT_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), 77u);

    const std::vector<CallCase> cases = {
        {"bit mode",
         [](D2xxBackend& b, FT_HANDLE h) { return b.set_bit_mode(h, 0xFF, 0x40); },
         simwire::kSetBitMode,
         {0xFF, 0x40, 0, 0}},
        {"usb parameters",
         [](D2xxBackend& b, FT_HANDLE h) { return b.set_usb_parameters(h, 65536, 4096); },
         simwire::kSetUsbParameters,
         {65536, 4096, 0, 0}},
        {"chars",
         [](D2xxBackend& b, FT_HANDLE h) { return b.set_chars(h, 1, 2, 3, 4); },
         simwire::kSetChars,
         {1, 2, 3, 4}},
        {"timeouts",
         [](D2xxBackend& b, FT_HANDLE h) { return b.set_timeouts(h, 100, 200); },
         simwire::kSetTimeouts,
         {100, 200, 0, 0}},
        {"latency",
         [](D2xxBackend& b, FT_HANDLE h) { return b.set_latency_timer(h, 1); },
         simwire::kSetLatencyTimer,
         {1, 0, 0, 0}},
        {"flow control",
         [](D2xxBackend& b, FT_HANDLE h) { return b.set_flow_control(h, 0x0100, 0x11, 0x13); },
         simwire::kSetFlowControl,
         {0x0100, 0x11, 0x13, 0}},
        {"reset",
         [](D2xxBackend& b, FT_HANDLE h) { return b.reset_device(h); },
         simwire::kResetDevice,
         {0, 0, 0, 0}},
        {"close",
         [](D2xxBackend& b, FT_HANDLE h) { return b.close(h); },
         simwire::kClose,
         {0, 0, 0, 0}},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(*backend, handle), FT_OK);
        const Request sent = emulator.requests().back();
        EXPECT_EQ(sent.header.op, c.op);
        EXPECT_EQ(sent.header.handle, 77u);
        EXPECT_EQ(std::vector<uint32_t>(sent.header.args, sent.header.args + 4), c.args);
        EXPECT_EQ(sent.header.payload_len, 0u);
    }
    // The open request is first, and its first argument is the device index 5 passed to open.
    EXPECT_EQ(emulator.requests().front().header.args[0], 5u);
}

TEST(SimClientBackendTest, PassesTheEmulatorsStatusAndValuesOn) {
    ScriptedEmulator emulator([](const Request& request) {
        Reply reply;
        switch (request.header.op) {
            case simwire::kOpen:
                reply.status = FT_DEVICE_NOT_OPENED;
                break;
            case simwire::kEeRead:
                reply.values[0] = 0x6010;
                break;
            case simwire::kGetQueueStatus:
                reply.values[0] = 1300;
                break;
            default:
                reply.status = FT_IO_ERROR;
        }
        return reply;
    });
    auto backend = make_sim_backend(emulator.path);
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(backend->open(1, &handle), FT_DEVICE_NOT_OPENED);
    // A non-OK status from the emulator is returned as is. With no reason given, the error text
    // stays empty.
    EXPECT_EQ(backend->last_error_text(handle), "");  // a refusal without a reason
    FT_PROGRAM_DATA data{};
    EXPECT_EQ(backend->ee_read(handle, &data), FT_OK);
    // ee_read fills ProductId from values[0], and get_queue_status reports values[0] as the
    // waiting count.
    EXPECT_EQ(data.ProductId, 0x6010);
    DWORD waiting = 0;
    EXPECT_EQ(backend->get_queue_status(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 1300u);
    EXPECT_EQ(backend->set_latency_timer(handle, 1), FT_IO_ERROR);
    // The emulator fails only the calls of a session its unplugging ended this way.
    EXPECT_EQ(backend->last_error_text(handle), "emulator: the board was unplugged");
}

TEST(SimClientBackendTest, WritesSendTheirBytesAndReadsStayInTheirBuffer) {
    ScriptedEmulator emulator([](const Request& request) {
        Reply reply;
        if (request.header.op == simwire::kWrite) {
            // The reply claims 8 bytes written for a 3-byte write. The backend reports only the 3
            // it sent.
            reply.values[0] = request.header.payload_len + 5;  // claims more than it got
        } else if (request.header.args[0] == 4) {
            reply.payload = {9, 8, 7};
        } else {
            reply.payload = Bytes(request.header.args[0] + 1, 0x55);
        }
        return reply;
    });
    auto backend = make_sim_backend(emulator.path);
    // No open precedes these calls, so the backend sends whatever handle it is given.
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(uintptr_t{3});

    const Bytes request = {0x60, 0x01, 0x02};
    DWORD written = 0;
    EXPECT_EQ(backend->write(handle, request.data(), 3, &written), FT_OK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(emulator.requests().back().payload, request);

    Bytes buffer(6, 0xEE);
    DWORD got = 0;
    // A read of 4 sends 4 as args[0]. A 3-byte reply fills only the first 3 bytes and leaves the
    // rest of the buffer untouched.
    EXPECT_EQ(backend->read(handle, buffer.data(), 4, &got), FT_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buffer, (Bytes{9, 8, 7, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(emulator.requests().back().header.args[0], 4u);

    buffer.assign(6, 0xEE);
    // For a read of 2 the handler returns 3 bytes. The oversize reply is refused: nothing is
    // copied, got is 0 and the error text gives both sizes.
    EXPECT_EQ(backend->read(handle, buffer.data(), 2, &got), FT_IO_ERROR);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer, Bytes(6, 0xEE));
    EXPECT_EQ(backend->last_error_text(handle), "emulator: 3 bytes for a read of at most 2");
}

// Holds the emulator's answer to one request until the test lets it go.
class Gate {
  public:
    // The open flag covers a release that comes before wait, as well as spurious wake-ups.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        changed.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

// The emulator answers the first read late, the second with {4, 5}, queue counts with 10.
Reply late_first_read(const Request& request, Gate& gate, int& reads) {
    Reply reply;
    switch (request.header.op) {
        case simwire::kRead:
            if (++reads == 1) {
                gate.wait();
                reply.payload = {1, 2, 3};
            } else {
                reply.payload = {4, 5};
            }
            break;
        case simwire::kWrite:
            reply.values[0] = request.header.payload_len;
            break;
        case simwire::kGetQueueStatus:
            reply.values[0] = 10;
            break;
        default:
            break;
    }
    return reply;
}

// An emulator that answers the first read only once the test releases it: that read has ended
// at its time-out with nothing, as on a device.
class LateReplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A read time-out of 100 ms. The first read's reply is held by the gate, so this read must
        // return FT_OK with nothing once its time-out passes.
        ASSERT_EQ(backend->set_timeouts(handle, 100, 100), FT_OK);
        DWORD got = 9;
        ASSERT_EQ(backend->read(handle, buffer.data(), 4, &got), FT_OK);
        ASSERT_EQ(got, 0u);
    }
    // The emulator's thread must not stay blocked when a test ends early.
    ~LateReplyTest() override { gate.release(); }

    UsbLogCapture quiet;
    // gate and reads are declared before emulator, whose handler uses them, and emulator before
    // backend, which uses emulator.path. Destruction in reverse order removes the backend before
    // its server.
    Gate gate;
    int reads = 0;
    ScriptedEmulator emulator{[this](const Request& r) { return late_first_read(r, gate, reads); }};
    std::unique_ptr<D2xxBackend> backend = make_sim_backend(emulator.path);
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(uintptr_t{3});
    Bytes buffer = Bytes(4, 0xEE);
};

// The calls after the time-out do not wait for the stalled emulator, and once it answers, the
// late bytes come first and nothing is taken for the reply of another call.
TEST_F(LateReplyTest, ALateReplyIsTakenInOrderByTheCallsAfterIt) {
    const Bytes stop = {0x30, 0x0B};
    DWORD written = 0;
    EXPECT_EQ(backend->write(handle, stop.data(), 2, &written), FT_OK);
    EXPECT_EQ(written, 2u);
    DWORD waiting = 9;
    // The queue status returns 0 without waiting for the stalled emulator to reach this call.
    EXPECT_EQ(backend->get_queue_status(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 0u);

    gate.release();
    DWORD got = 0;
    // The 4 bytes are the late {1, 2, 3} followed by the 4 of the next read's {4, 5}. The 5 left
    // over is why the next queue status is 11, the emulator's 10 plus one.
    EXPECT_EQ(backend->read(handle, buffer.data(), 4, &got), FT_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(backend->get_queue_status(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 11u);
    EXPECT_EQ(backend->read(handle, buffer.data(), 1, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buffer[0], 5);
    // Seven backend calls, counting the two in SetUp, make six requests, so one call here is
    // answered by the backend without the emulator.
    EXPECT_EQ(emulator.requests().size(), 6u);
}

TEST_F(LateReplyTest, AModeChangeDropsTheBytesOfALateRead) {
    // The mode change comes while the first read's reply is still pending. Its bytes {1, 2, 3}
    // must be discarded when they arrive, leaving only the next read's {4, 5}.
    EXPECT_EQ(backend->set_bit_mode(handle, 0, 0), FT_OK);
    gate.release();
    DWORD got = 0;
    EXPECT_EQ(backend->read(handle, buffer.data(), 4, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer, (Bytes{4, 5, 0xEE, 0xEE}));
}

// A program ends right after its close: the requests before it must have reached the board.
TEST_F(LateReplyTest, CloseReturnsOnceTheEmulatorTookEveryRequest) {
    const Bytes stop = {0x30, 0x0B};
    DWORD written = 0;
    EXPECT_EQ(backend->write(handle, stop.data(), 2, &written), FT_OK);
    // The emulator stays stalled for 300 ms inside the first read. close must block through that
    // wait until the write and close requests have been received.
    std::thread late_emulator([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate.release();
    });
    EXPECT_EQ(backend->close(handle), FT_OK);
    late_emulator.join();
    const auto requests = emulator.requests();
    // The four requests are set_timeouts, read, write and close, in the order the calls were made.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].payload, stop);
    EXPECT_EQ(requests[3].header.op, simwire::kClose);
}

struct BrokenLinkCase {
    const char* name;
    Reply reply;
    std::string reason;
};

TEST(SimClientBackendTest, ABrokenConnectionFailsEveryLaterCall) {
    Reply oversized;
    // A payload length one past simwire::kMaxPayload. The expected reason puts this at 16777217.
    oversized.announced_len = simwire::kMaxPayload + 1;
    Reply hang_up;
    hang_up.hang_up = true;
    const std::vector<BrokenLinkCase> cases = {
        {"emulator gone", hang_up, "closed by the emulator"},
        {"oversized reply", oversized, "reply of 16777217 bytes"},
    };
    for (const BrokenLinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        UsbLogCapture log;
        ScriptedEmulator emulator([&c](const Request&) { return c.reply; });
        auto backend = make_sim_backend(emulator.path);
        DWORD waiting = 9;
        // The first call sends a request and fails with FT_IO_ERROR, setting waiting to 0.
        // reset_device then fails without sending, since only one request reaches the emulator and
        // the error is logged once.
        EXPECT_EQ(backend->get_queue_status(nullptr, &waiting), FT_IO_ERROR);
        EXPECT_EQ(waiting, 0u);
        EXPECT_EQ(backend->reset_device(nullptr), FT_IO_ERROR);
        EXPECT_EQ(emulator.requests().size(), 1u);
        EXPECT_EQ(log.at(el::Level::Error),
                  (std::vector<std::string>{"Lost the connection to the board emulator at " +
                                            emulator.path + ": " + c.reason}));
        EXPECT_EQ(backend->last_error_text(nullptr), "emulator: lost the connection: " + c.reason);
    }
}

}  // namespace
