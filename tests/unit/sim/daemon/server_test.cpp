// The daemon's socket end to end, in process: raw wire messages in, replies out; handles that
// belong to their connection; malformed clients that only lose their own connection; a shutdown
// that does not wait for blocked reads.
#include "daemon/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

#include "board/emulator.h"
#include "daemon/socket_io.h"
#include "sim_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One reply as read off the socket: the fixed header, then payload_len bytes.
struct Reply {
    simwire::ReplyHeader header{};
    Bytes payload;
};

// Speaks the wire protocol directly over a Unix socket; it owns the descriptor and closes it when
// destroyed, so it cannot be copied.
class RawClient {
  public:
    explicit RawClient(const std::string& path) : fd_(ksim::connect_unix(path)) {}
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return fd_; }

    void send(uint16_t op, uint32_t handle = 0, std::initializer_list<uint32_t> args = {},
              const Bytes& payload = {}) {
        // Value-initialized, so any args not given are sent as zero.
        simwire::RequestHeader h{};
        h.op = op;
        h.handle = handle;
        std::copy(args.begin(), args.end(), h.args);
        h.payload_len = static_cast<uint32_t>(payload.size());
        ASSERT_TRUE(ksim::write_all(fd_, &h, sizeof h));
        ASSERT_TRUE(ksim::write_all(fd_, payload.data(), payload.size()));
    }
    Reply receive() {
        Reply r;
        // EXPECT because gtest's ASSERT cannot be used in a function that returns a value; a
        // failed read still yields a Reply for the caller to check.
        EXPECT_EQ(ksim::read_exact(fd_, &r.header, sizeof r.header), ksim::ReadResult::kOk);
        // payload_len from the header sizes the payload read; a zero length reads nothing.
        r.payload.resize(r.header.payload_len);
        EXPECT_EQ(ksim::read_exact(fd_, r.payload.data(), r.payload.size()), ksim::ReadResult::kOk);
        return r;
    }
    Reply call(uint16_t op, uint32_t handle = 0, std::initializer_list<uint32_t> args = {},
               const Bytes& payload = {}) {
        send(op, handle, args, payload);
        return receive();
    }
    std::string control(const std::string& command) {
        // Control commands travel as text in the payload with handle 0, and the answer comes back
        // as the reply payload.
        const Reply r = call(simwire::kControl, 0, {}, Bytes(command.begin(), command.end()));
        return std::string(r.payload.begin(), r.payload.end());
    }
    bool closed_by_server() {
        char byte;
        // recv returns 0 only at end of stream, so true means the server closed the connection; a
        // pending byte or an error gives false.
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

  private:
    int fd_;
};

class SimServerTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX of dir_ in place, so each test gets its own socket
        // directory.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        path_ = std::string(dir_) + "/sim.sock";
        server_ = std::make_unique<ksim::Server>(emulator_, path_);
        server_->start();
    }
    void TearDown() override {
        // The server goes first because its socket file lies in the directory, and rmdir removes
        // only an empty directory.
        server_.reset();
        ::rmdir(dir_);
    }

    // Opens device `index` once the server has let go of it (a closed connection is noticed by
    // its own thread).
    uint32_t open_when_free(RawClient& client, uint32_t index) {
        // Up to 500 tries 10 ms apart, about 5 s; each refusal must be status 3, the answer given
        // while another connection holds the device.
        for (int attempt = 0; attempt < 500; ++attempt) {
            const Reply r = client.call(simwire::kOpen, 0, {index});
            // values[0] of a successful open is the handle.
            if (r.header.status == 0) return r.header.values[0];
            EXPECT_EQ(r.header.status, 3u);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "device " << index << " was never released";
        return 0;
    }

    char dir_[32] = "/tmp/sim_server_XXXXXX";
    std::string path_;
    // With no profiles given there is one board on the default profile, with seed 1; it is listed
    // as two devices, interfaces A and B.
    ksim::Emulator emulator_{ksim::assign_profiles({}, std::nullopt), 1};
    std::unique_ptr<ksim::Server> server_;
};

TEST_F(SimServerTest, RegisterExchangeOverTheWire) {
    RawClient client(path_);
    const Reply list = client.call(simwire::kListDevices);
    // values[0] is the device count, and the payload holds that many fixed-size records.
    ASSERT_EQ(list.header.values[0], 2u);
    ASSERT_EQ(list.payload.size(), 2 * sizeof(simwire::DeviceRecord));
    simwire::DeviceRecord records[2];
    // memcpy rather than a cast: the payload bytes carry no alignment for DeviceRecord.
    std::memcpy(records, list.payload.data(), sizeof records);
    EXPECT_STREQ(records[0].serial, "KX0001A");
    EXPECT_STREQ(records[1].description, "B-KSX-T-002-01 B");

    const Reply open = client.call(simwire::kOpen, 0, {0});
    ASSERT_EQ(open.header.status, 0u);
    const uint32_t h = open.header.values[0];
    EXPECT_EQ(client.call(simwire::kEeRead, h).header.values[0], 0x6010u);
    // The args are the mask 0xFF and the mode 0x40.
    EXPECT_EQ(client.call(simwire::kSetBitMode, h, {0xFF, 0x40}).header.status, 0u);
    EXPECT_EQ(client.call(simwire::kSetTimeouts, h, {100, 100}).header.status, 0u);
    const Reply written = client.call(simwire::kWrite, h, {}, {0x0F, 0x04});
    EXPECT_EQ(written.header.status, 0u);
    // values[0] of a write is the number of bytes accepted.
    EXPECT_EQ(written.header.values[0], 2u);
    // The two bytes sent leave eight bytes waiting, which a single read then takes.
    EXPECT_EQ(client.call(simwire::kGetQueueStatus, h).header.values[0], 8u);
    const Reply read = client.call(simwire::kRead, h, {8});
    EXPECT_EQ(read.header.status, 0u);
    EXPECT_EQ(read.payload, (Bytes{0x0F, 1, 5, 'E', 'P', '3', 'C', '5'}));
    EXPECT_EQ(client.control("requests 0"), "counter\nstring 4");

    // Arguments out of range, a mask wider than 8 bits or a read above kMaxPayload, get status 6
    // and the connection stays open.
    EXPECT_EQ(client.call(simwire::kSetBitMode, h, {0x1FF, 0x40}).header.status, 6u);
    EXPECT_EQ(client.call(simwire::kRead, h, {simwire::kMaxPayload + 1}).header.status, 6u);
    // An unknown handle gets status 1, a device index past the list gets 2, and an unknown op gets
    // 17.
    EXPECT_EQ(client.call(simwire::kGetQueueStatus, h + 1000).header.status, 1u);
    EXPECT_EQ(client.call(simwire::kOpen, 0, {7}).header.status, 2u);
    EXPECT_EQ(client.call(99).header.status, 17u);
    EXPECT_EQ(client.call(simwire::kClose, h).header.status, 0u);
    // After the close the handle is unknown again.
    EXPECT_EQ(client.call(simwire::kGetQueueStatus, h).header.status, 1u);
}

TEST_F(SimServerTest, HandlesBelongToTheirConnection) {
    // other outlives first, so it can take the device once first's connection has closed.
    RawClient other(path_);
    {
        RawClient first(path_);
        const uint32_t h = open_when_free(first, 0);
        // While first holds device 0, another connection gets status 3 when it opens the device
        // and status 1 for first's handle, which resolves only within its own connection.
        EXPECT_EQ(other.call(simwire::kOpen, 0, {0}).header.status, 3u);
        EXPECT_EQ(other.call(simwire::kGetQueueStatus, h).header.status, 1u);
        EXPECT_EQ(other.control("unplug 0"), "ok");
        // An unplug turns the holder's handle to status 4 rather than 1.
        EXPECT_EQ(first.call(simwire::kGetQueueStatus, h).header.status, 4u);
        EXPECT_EQ(other.control("plug 0"), "ok");
    }
    // The server thread notices first's closed connection in its own time, hence the retrying
    // open.
    EXPECT_NE(open_when_free(other, 0), 0u);
}

// As the driver lists devices: an open one with the opened flag, and without its serial and
// description for every program but the one holding it.
TEST_F(SimServerTest, ADeviceHeldByAnotherClientIsListedOpenedWithoutItsStrings) {
    auto list = [](RawClient& client) {
        const Reply r = client.call(simwire::kListDevices);
        std::vector<simwire::DeviceRecord> records(r.header.values[0]);
        EXPECT_EQ(r.payload.size(), records.size() * sizeof(simwire::DeviceRecord));
        std::memcpy(records.data(), r.payload.data(), r.payload.size());
        return records;
    };
    RawClient holder(path_);
    RawClient other(path_);
    const uint32_t h = open_when_free(holder, 0);
    // Each tuple gives who lists, the records they got, and the serial and description they should
    // see for device 0.
    for (const auto& [name, records, serial, description] :
         {std::tuple{"holder", list(holder), "KX0001A", "B-KSX-T-002-01 A"},
          std::tuple{"another client", list(other), "", ""}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(records.size(), 2u);
        // Flags 3 on the held device and 2 on the free one: closing it below clears the low bit.
        EXPECT_EQ(records[0].flags, 3u);
        EXPECT_STREQ(records[0].serial, serial);
        EXPECT_STREQ(records[0].description, description);
        EXPECT_EQ(records[0].locid, 0x1011u);
        EXPECT_EQ(records[1].flags, 2u);
        EXPECT_STREQ(records[1].serial, "KX0001B");
    }
    EXPECT_EQ(holder.call(simwire::kClose, h).header.status, 0u);
    const auto freed = list(other);
    EXPECT_EQ(freed[0].flags, 2u);
    EXPECT_STREQ(freed[0].serial, "KX0001A");
}

TEST_F(SimServerTest, MalformedMessagesCloseOnlyTheirConnection) {
    RawClient good(path_);
    const uint32_t h = open_when_free(good, 1);

    RawClient oversized(path_);
    // Announces a payload one byte over kMaxPayload: the server replies with status 6 and then
    // closes without reading a payload.
    simwire::RequestHeader big{};
    big.op = simwire::kWrite;
    big.payload_len = simwire::kMaxPayload + 1;
    ASSERT_TRUE(ksim::write_all(oversized.fd(), &big, sizeof big));
    EXPECT_EQ(oversized.receive().header.status, 6u);
    EXPECT_TRUE(oversized.closed_by_server());

    RawClient truncated(path_);
    const uint16_t half_header = simwire::kListDevices;
    // Only two bytes of a header, then end of stream: the server closes while it waits for the
    // rest.
    ASSERT_TRUE(ksim::write_all(truncated.fd(), &half_header, sizeof half_header));
    ::shutdown(truncated.fd(), SHUT_WR);
    EXPECT_TRUE(truncated.closed_by_server());

    RawClient short_payload(path_);
    simwire::RequestHeader write{};
    write.op = simwire::kControl;
    // Announces 100 bytes but sends 6, then ends the stream.
    write.payload_len = 100;
    ASSERT_TRUE(ksim::write_all(short_payload.fd(), &write, sizeof write));
    ASSERT_TRUE(ksim::write_all(short_payload.fd(), "boards", 6));
    ::shutdown(short_payload.fd(), SHUT_WR);
    EXPECT_TRUE(short_payload.closed_by_server());

    // The good connection and its handle on device 1 are untouched by the three that were closed.
    EXPECT_EQ(good.call(simwire::kGetQueueStatus, h).header.status, 0u);
    EXPECT_EQ(good.control("boards"), "0 KX0001 B-KSX-T-002-01 default");
}

TEST_F(SimServerTest, ClientLeavingDuringABlockedReadReleasesTheDevice) {
    {
        RawClient leaver(path_);
        const uint32_t h = open_when_free(leaver, 0);
        // No reply comes; the block ends with leaver going out of scope, which closes its socket
        // while the read is still waiting.
        leaver.send(simwire::kRead, h, {4});  // no timeout set: waits for ever
    }
    RawClient next(path_);
    // A new connection can open device 0 once the server has dropped the blocked reader.
    EXPECT_NE(open_when_free(next, 0), 0u);
}

TEST_F(SimServerTest, StopEndsBlockedReadsAndRemovesTheSocket) {
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may read and write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RawClient waiting(path_);
    const uint32_t h = open_when_free(waiting, 0);
    // No timeouts were set, so this read blocks inside the server.
    waiting.send(simwire::kRead, h, {4});
    server_->stop();
    simwire::ReplyHeader header{};
    // Either an empty reply or the end of the connection is accepted.
    const ksim::ReadResult result = ksim::read_exact(waiting.fd(), &header, sizeof header);
    if (result == ksim::ReadResult::kOk) {
        EXPECT_EQ(header.payload_len, 0u);  // the read ended with nothing, or the reply was lost
    }
    // stop unlinks the socket file.
    EXPECT_NE(::stat(path_.c_str(), &st), 0);
}

TEST_F(SimServerTest, SocketPathRules) {
    ksim::Server busy(emulator_, path_);
    // The fixture's server still listens at path_, so a second server there fails to start.
    EXPECT_THROW(busy.start(), std::runtime_error);  // another daemon listens there

    const std::string file = std::string(dir_) + "/plain";
    std::ofstream(file) << "keep me";
    ksim::Server on_file(emulator_, file);
    // A regular file at the path is neither used nor overwritten: start throws and the file keeps
    // its contents.
    EXPECT_THROW(on_file.start(), std::runtime_error);
    std::ifstream kept(file);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
    ::unlink(file.c_str());

    server_->stop();  // leaves no file; a stale socket file is replaced below
    const std::string stale = std::string(dir_) + "/stale.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = ksim::unix_address(stale);
        // Bound and then closed without listening, which leaves a socket file with no server
        // behind it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ksim::Server replacing(emulator_, stale);
    // start replaces the stale file, and a client reaches the new server through it.
    replacing.start();
    RawClient client(stale);
    // seed answers 1, the emulator's seed.
    EXPECT_EQ(client.control("seed"), "1");
    replacing.stop();
}

}  // namespace
