// The emulated FT2232 without a socket: one opener per interface, sessions that die with an
// unplug, the receive queue and the read timeout, partial writes, the FPGA clock of interface A,
// the MPSSE answers of interface B and B losing its pins to A's synchronous FIFO.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "board/board.h"
#include "ft2232/ft2232_chip.h"
#include "ft2232/ft_interface.h"
#include "sim_scripted_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One interface on its own: the ScriptedPeer stands on the device side, and SetUp opens a session
// that most tests use directly.
class SimFtInterfaceTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(device.open(session), ksim::kFtOk); }

    // Queues bytes on the device side under the chip lock, as a device thread would.
    void arrive(const Bytes& bytes) {
        {
            // peer.ready is shared with the interface under the chip lock, so it is filled while
            // the lock is held.
            std::lock_guard guard(lock.mutex);
            peer.ready.insert(peer.ready.end(), bytes.begin(), bytes.end());
        }
        // The guard's scope has already closed here, so the lock is not held while pump moves the
        // queued bytes into the interface.
        device.pump();
    }

    ksim::ChipLock lock;
    ScriptedPeer peer;
    ksim::FtInterface device{lock, peer, ksim::kFt2232ProductId};
    uint64_t session = 0;
    Bytes out;
};

// While one session is open, a second open fails with kFtDeviceNotOpened. After a close, the old
// session id stays invalid (kFtIoError) even once a new, different id is open, and closing it does
// not close the new one.
TEST_F(SimFtInterfaceTest, OneOpenerAtATimeAndStaleSessionsFail) {
    uint64_t second = 0;
    EXPECT_EQ(device.open(second), ksim::kFtDeviceNotOpened);
    EXPECT_EQ(device.close(session), ksim::kFtOk);
    uint32_t n = 0;
    EXPECT_EQ(device.queue_status(session, n), ksim::kFtIoError);
    ASSERT_EQ(device.open(second), ksim::kFtOk);
    EXPECT_NE(second, session);
    EXPECT_EQ(device.queue_status(session, n), ksim::kFtIoError);
    EXPECT_EQ(device.close(session), ksim::kFtIoError);  // and leaves the new session open
    EXPECT_EQ(device.queue_status(second, n), ksim::kFtOk);
}

TEST_F(SimFtInterfaceTest, ReadTakesWhatWaitsAndTheQueueShowsTheRest) {
    arrive({1, 2, 3, 4, 5});
    uint32_t waiting = 0;
    ASSERT_EQ(device.queue_status(session, waiting), ksim::kFtOk);
    EXPECT_EQ(waiting, 5u);
    ASSERT_EQ(device.read(session, 3, out, nullptr), ksim::kFtOk);  // timeout 0: waits forever
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    ASSERT_EQ(device.queue_status(session, waiting), ksim::kFtOk);
    EXPECT_EQ(waiting, 2u);
}

// With a 30 ms read timeout, asking for 5 of the 2 waiting bytes returns those 2 once the timeout
// ends. The next read finds nothing and returns kFtOk with empty output rather than an error.
TEST_F(SimFtInterfaceTest, ReadReturnsWhatArrivedWhenTheTimeoutEnds) {
    ASSERT_EQ(device.set_timeouts(session, 30, 30), ksim::kFtOk);
    arrive({7, 8});
    ASSERT_EQ(device.read(session, 5, out, nullptr), ksim::kFtOk);
    EXPECT_EQ(out, (Bytes{7, 8}));
    ASSERT_EQ(device.read(session, 1, out, nullptr), ksim::kFtOk);
    EXPECT_TRUE(out.empty());
}

// With no timeout set, the read blocks until all 3 bytes have come, here over two separate
// arrivals 30 ms apart.
TEST_F(SimFtInterfaceTest, ReadWithoutTimeoutWaitsForLateBytes) {
    std::thread device_side([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        arrive({1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        arrive({3});
    });
    ASSERT_EQ(device.read(session, 3, out, nullptr), ksim::kFtOk);
    device_side.join();
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// The predicate lets a blocked read give up: once it returns true, the read ends with kFtOk and no
// data. An unplug instead makes the blocked read fail with kFtIoError, and opening fails with
// kFtDeviceNotFound until plug.
TEST_F(SimFtInterfaceTest, WaitingReadGivesUpWhenAbandonedAndFailsWhenUnplugged) {
    std::atomic<bool> gone{false};
    std::thread client_leaves([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gone = true;
    });
    ASSERT_EQ(device.read(session, 4, out, [&] { return gone.load(); }), ksim::kFtOk);
    client_leaves.join();
    EXPECT_TRUE(out.empty());

    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        device.unplug();
    });
    EXPECT_EQ(device.read(session, 4, out, nullptr), ksim::kFtIoError);
    unplug.join();
    uint64_t again = 0;
    EXPECT_EQ(device.open(again), ksim::kFtDeviceNotFound);
    device.plug();
    EXPECT_EQ(device.open(again), ksim::kFtOk);
    // After plug and a fresh open, the read timeout reads 0, meaning no timeout.
    EXPECT_EQ(device.state().settings.read_timeout_ms, 0u);
}

// The interface holds at most kReceiveQueueBytes at a time and leaves the other 1000 bytes in
// peer.ready. One large read still gets every byte in order, because the queue refills from the
// peer as the host reads. The i * 7 pattern would show any lost or reordered byte.
TEST_F(SimFtInterfaceTest, QueueIsBoundedAndRefillsAsTheHostReads) {
    const size_t total = ksim::FtInterface::kReceiveQueueBytes + 1000;
    Bytes data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7);
    arrive(data);
    uint32_t waiting = 0;
    ASSERT_EQ(device.queue_status(session, waiting), ksim::kFtOk);
    EXPECT_EQ(waiting, ksim::FtInterface::kReceiveQueueBytes);
    ASSERT_EQ(device.read(session, static_cast<uint32_t>(total), out, nullptr), ksim::kFtOk);
    EXPECT_EQ(out, data);
}

// Here each call accepts at most 3 bytes, so the caller resends the rest from the accepted offset
// (3, then 6). The peer still sees all 8 bytes once and in order.
TEST_F(SimFtInterfaceTest, PartialWriteLimitAppliesToTheNextCallsOnly) {
    device.limit_writes(3, 2);
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t accepted = 0;
    ASSERT_EQ(device.write(session, data, accepted), ksim::kFtOk);
    EXPECT_EQ(accepted, 3u);
    ASSERT_EQ(device.write(session, std::span(data).subspan(3), accepted), ksim::kFtOk);
    EXPECT_EQ(accepted, 3u);
    ASSERT_EQ(device.write(session, std::span(data).subspan(6), accepted), ksim::kFtOk);
    EXPECT_EQ(accepted, 2u);
    EXPECT_EQ(peer.received, data);
}

// Each write is passed to the peer with the bit mode in force at that moment: reset before
// set_bit_mode, synchronous FIFO after it.
TEST_F(SimFtInterfaceTest, PeerSeesTheBitModeOfEachWrite) {
    uint32_t accepted = 0;
    ASSERT_EQ(device.write(session, Bytes{1}, accepted), ksim::kFtOk);
    ASSERT_EQ(device.set_bit_mode(session, 0xFF, ksim::kModeSyncFifo), ksim::kFtOk);
    ASSERT_EQ(device.write(session, Bytes{2}, accepted), ksim::kFtOk);
    EXPECT_EQ(peer.modes, (std::vector<uint8_t>{ksim::kModeReset, ksim::kModeSyncFifo}));
}

// A whole board: interface A only talks to the core while its clock runs.
class SimBoardTest : public testing::Test {
  protected:
    // Interface A is opened with 20 ms timeouts, so reads of replies that never come end after 20
    // ms with whatever has arrived.
    SimBoardTest() {
        EXPECT_EQ(board.interface_a().open(a), ksim::kFtOk);
        EXPECT_EQ(board.interface_a().set_timeouts(a, 20, 20), ksim::kFtOk);
    }
    // The whole request must be accepted in one write; the reply is then read up to reply_len
    // bytes, or up to what has arrived when the timeout ends.
    Bytes exchange(const Bytes& request, uint32_t reply_len) {
        uint32_t accepted = 0;
        EXPECT_EQ(board.interface_a().write(a, request, accepted), ksim::kFtOk);
        EXPECT_EQ(accepted, request.size());
        Bytes reply;
        EXPECT_EQ(board.interface_a().read(a, reply_len, reply, nullptr), ksim::kFtOk);
        return reply;
    }
    void set_mode(uint8_t mode) {
        ASSERT_EQ(board.interface_a().set_bit_mode(a, 0xFF, mode), ksim::kFtOk);
    }

    ksim::Board board{0, *ksim::builtin_profile("default")};
    uint64_t a = 0;
};

// Each 0x0F reply carries a count of the requests the core has seen. The one sent with the clock
// off is lost, so the first seen gives 1. The two-request exchange reads only the first reply (2);
// the second reply (3) waits in the chip and is read after the mode goes back to reset, while the
// request sent then is lost. Back in FIFO mode the count goes on at 4.
TEST_F(SimBoardTest, CoreIgnoresBytesWhileItsClockIsOff) {
    EXPECT_TRUE(exchange({0x0F}, 2).empty());
    set_mode(ksim::kModeSyncFifo);
    EXPECT_EQ(exchange({0x0F}, 2), (Bytes{0x0F, 1}));  // the first request never reached it
    EXPECT_EQ(exchange({0x0F, 0x0F}, 2), (Bytes{0x0F, 2}));
    set_mode(ksim::kModeReset);
    EXPECT_EQ(exchange({0x0F}, 4), (Bytes{0x0F, 3}));  // already in the chip: still readable
    set_mode(ksim::kModeSyncFifo);
    EXPECT_EQ(exchange({0x0F}, 2), (Bytes{0x0F, 4}));
}

TEST_F(SimBoardTest, LinkFaultsMuteRepliesAndStickDataLines) {
    set_mode(ksim::kModeSyncFifo);
    board.with_models([](auto&, ksim::FpgaLink& link, auto&) { link.mute_replies(1, ""); });
    EXPECT_TRUE(exchange({0x80, 1, 5}, 1).empty());
    EXPECT_EQ(exchange({0x80, 1, 5}, 1), (Bytes{4}));
    board.with_models([](auto&, ksim::FpgaLink& link, auto&) { link.stick_line(0, true); });
    EXPECT_EQ(exchange({0x80, 2, 5, 3}, 2), (Bytes{5, 1}));
    board.with_models([](auto&, ksim::FpgaLink& link, auto&) { link.stick_line(2, false); });
    EXPECT_EQ(exchange({0x80, 1, 5}, 1), (Bytes{0}));
    board.with_models([](auto&, ksim::FpgaLink& link, auto&) { link.clear_faults(); });
    EXPECT_EQ(exchange({0x80, 1, 5}, 1), (Bytes{4}));
}

// Replies beyond the chip's receive queue wait in the FPGA; an FTDI reset drops those only.
TEST_F(SimBoardTest, FtdiResetDropsWhatTheCoreHasNotSent) {
    // Each request asks for 255 addresses and gets a 255-byte reply. 1100 of them (280500 bytes)
    // exceed the chip's receive queue, so most replies wait in the FPGA until the host reads.
    Bytes read_all{0x80, 255};
    for (int addr = 1; addr <= 255; ++addr) read_all.push_back(static_cast<uint8_t>(addr));
    Bytes requests;
    constexpr size_t kRequests = 1100;
    for (size_t i = 0; i < kRequests; ++i)
        requests.insert(requests.end(), read_all.begin(), read_all.end());
    ASSERT_GT(kRequests * 255, ksim::FtInterface::kReceiveQueueBytes);

    // Reads wait for all they ask for (or the timeout), then nothing more may be left.
    ASSERT_EQ(board.interface_a().set_timeouts(a, 5000, 5000), ksim::kFtOk);
    const auto queued = [&] {
        uint32_t n = 0;
        EXPECT_EQ(board.interface_a().queue_status(a, n), ksim::kFtOk);
        return n;
    };
    set_mode(ksim::kModeSyncFifo);
    // With a 5000 ms timeout the read waits for every reply byte, and afterwards the queue must be
    // empty.
    EXPECT_EQ(exchange(requests, kRequests * 255).size(), kRequests * 255);
    EXPECT_EQ(queued(), 0u);
    // The with_reset tail follows the same requests. Only one queue's worth of replies can then be
    // read and nothing remains, so the replies still held in the FPGA were dropped, while those
    // already in the chip were kept.
    Bytes with_reset = requests;
    with_reset.insert(with_reset.end(), {0x30, 9});
    EXPECT_EQ(exchange(with_reset, ksim::FtInterface::kReceiveQueueBytes).size(),
              ksim::FtInterface::kReceiveQueueBytes);
    EXPECT_EQ(queued(), 0u);
}

// The first 0xAB is written before MPSSE mode and is lost. In MPSSE mode the unknown 0xAB is
// answered 0xFA, 0xAB. The first low-pin read (0x81) gives 0xFF, because every pin is still an
// input.
TEST(SimMpsseEngine, AnswersGpioReadsAndUnknownOpcodes) {
    ksim::Board board{0, *ksim::builtin_profile("default")};
    ksim::FtInterface& b = board.interface_b();
    uint64_t s = 0;
    ASSERT_EQ(b.open(s), ksim::kFtOk);
    ASSERT_EQ(b.set_timeouts(s, 20, 20), ksim::kFtOk);
    uint32_t accepted = 0;
    ASSERT_EQ(b.write(s, Bytes{0xAB}, accepted), ksim::kFtOk);  // not in MPSSE mode: lost
    ASSERT_EQ(b.set_bit_mode(s, 0, ksim::kModeMpsse), ksim::kFtOk);
    ASSERT_EQ(
        b.write(s, Bytes{0x84, 0xAB, 0x8B, 0x97, 0x8D, 0x86, 0, 0, 0x81, 0x80, 0x12}, accepted),
        ksim::kFtOk);
    // The 0x80 low-pin write from the previous call takes its direction 0x3F from this call, so an
    // operand may span writes. Outputs 0..5 drive 0x12 and inputs 6, 7 read high, giving 0xD2. The
    // high byte is set to 0xFF and read back as 0xFF.
    ASSERT_EQ(b.write(s, Bytes{0x3F, 0x81, 0x82, 0xFF, 0xFF, 0x83, 0x85}, accepted), ksim::kFtOk);
    Bytes out;
    ASSERT_EQ(b.read(s, 16, out, nullptr), ksim::kFtOk);
    // Pins set as inputs read high; outputs read what was driven.
    EXPECT_EQ(out, (Bytes{0xFA, 0xAB, 0xFF, 0xD2, 0xFF}));
    // The 0x84 and 0x85 pair leaves loopback off again.
    EXPECT_FALSE(
        board.with_models([](auto&, auto&, ksim::MpsseEngine& e) { return e.loopback(); }));
}

// The chip alone: while A runs its synchronous FIFO, B's side neither hears nor answers.
TEST(SimFt2232Chip, FifoOnATakesBsPins) {
    ScriptedPeer a_peer;
    ScriptedPeer b_peer;
    ksim::Ft2232Chip chip{a_peer, b_peer, ksim::kFt2232ProductId};
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_EQ(chip.interface_a().open(a), ksim::kFtOk);
    ASSERT_EQ(chip.interface_b().open(b), ksim::kFtOk);
    ASSERT_EQ(chip.interface_b().set_timeouts(b, 10, 10), ksim::kFtOk);
    // This is the same lock-then-pump pattern as the fixtures, here on B's device side.
    const auto ready_on_b = [&](uint8_t byte) {
        {
            std::lock_guard guard(chip.lock().mutex);
            b_peer.ready.push_back(byte);
        }
        chip.interface_b().pump();
    };
    ASSERT_EQ(chip.interface_a().set_bit_mode(a, 0xFF, ksim::kModeSyncFifo), ksim::kFtOk);
    ASSERT_EQ(chip.interface_b().set_bit_mode(b, 0, ksim::kModeMpsse), ksim::kFtOk);
    uint32_t accepted = 0;
    // B's writes are accepted while A runs its FIFO, but they never reach B's peer. Even after A's
    // reset, b_peer holds only the later 0x81, so these two bytes are dropped rather than held.
    ASSERT_EQ(chip.interface_b().write(b, Bytes{0x81, 0x83}, accepted), ksim::kFtOk);
    EXPECT_EQ(accepted, 2u);
    ready_on_b(0x42);
    Bytes out;
    ASSERT_EQ(chip.interface_b().read(b, 1, out, nullptr), ksim::kFtOk);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(b_peer.received.empty());

    ASSERT_EQ(chip.interface_a().set_bit_mode(a, 0, ksim::kModeReset), ksim::kFtOk);
    ASSERT_EQ(chip.interface_b().write(b, Bytes{0x81}, accepted), ksim::kFtOk);
    EXPECT_EQ(b_peer.received, Bytes{0x81});
    ASSERT_EQ(chip.interface_b().read(b, 1, out, nullptr), ksim::kFtOk);
    EXPECT_EQ(out, Bytes{0x42});  // held by the engine until the pins came back
}

// A whole board: B's MPSSE answers a pin read only when A is out of the synchronous FIFO mode,
// whichever interface changed its mode last.
TEST(SimFt2232Chip, MpsseOnBAnswersOnlyWithoutTheFifoOnA) {
    // Each case is a list of bit-mode changes on A or B, applied in order to a fresh board.
    struct Step {
        bool on_a;
        uint8_t mode;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool answers;
    };
    const Case cases[] = {
        {"A never set", {{false, ksim::kModeMpsse}}, true},
        {"A in FIFO mode first", {{true, ksim::kModeSyncFifo}, {false, ksim::kModeMpsse}}, false},
        {"A enters FIFO mode after B",
         {{false, ksim::kModeMpsse}, {true, ksim::kModeSyncFifo}},
         false},
        {"A reset before B, as the tool does",
         {{true, ksim::kModeSyncFifo}, {true, ksim::kModeReset}, {false, ksim::kModeMpsse}},
         true},
        {"A reset after B",
         {{false, ksim::kModeMpsse}, {true, ksim::kModeSyncFifo}, {true, ksim::kModeReset}},
         true},
        {"A in MPSSE mode itself", {{true, ksim::kModeMpsse}, {false, ksim::kModeMpsse}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ksim::Board board{0, *ksim::builtin_profile("default")};
        uint64_t a = 0;
        uint64_t b = 0;
        ASSERT_EQ(board.interface_a().open(a), ksim::kFtOk);
        ASSERT_EQ(board.interface_b().open(b), ksim::kFtOk);
        ASSERT_EQ(board.interface_b().set_timeouts(b, 10, 10), ksim::kFtOk);
        for (const Step& step : c.steps) {
            ksim::FtInterface& ft = step.on_a ? board.interface_a() : board.interface_b();
            // Every step passes mask 0, so only the mode differs between cases.
            ASSERT_EQ(ft.set_bit_mode(step.on_a ? a : b, 0, step.mode), ksim::kFtOk);
        }
        uint32_t accepted = 0;
        // The low pins are set to value 0x05 with direction 0x0F, then read. Outputs 0..3 give 5
        // and inputs 4..7 read high, so an answer is 0xF5.
        ASSERT_EQ(board.interface_b().write(b, Bytes{0x80, 0x05, 0x0F, 0x81}, accepted),
                  ksim::kFtOk);
        EXPECT_EQ(accepted, 4u);
        Bytes out;
        ASSERT_EQ(board.interface_b().read(b, 1, out, nullptr), ksim::kFtOk);
        EXPECT_EQ(out, c.answers ? Bytes{0xF5} : Bytes{});
    }
}

// With the b_before_a profile, B's record is listed first. Each listed device points at the
// interface object it opens, as the pointer check shows.
TEST(SimBoardDevices, RecordsIdentifyTheInterfacesOfEachBoard) {
    ksim::Board board{1, *ksim::builtin_profile("b_before_a")};
    const auto devices = board.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_STREQ(devices[0].record.serial, "KX0002B");
    EXPECT_STREQ(devices[0].record.description, "B-KSX-T-002-01 B");
    EXPECT_EQ(devices[0].record.locid, 0x2012u);
    EXPECT_STREQ(devices[1].record.serial, "KX0002A");
    EXPECT_EQ(devices[1].record.locid, 0x2011u);
    EXPECT_EQ(devices[1].record.id, 0x04036010u);
    EXPECT_EQ(devices[1].record.type, 6u);
    EXPECT_EQ(devices[1].record.flags, 2u);
    EXPECT_EQ(devices[1].interface, &board.interface_a());

    // The extra_ftdi profile lists an extra single-interface chip first. It opens on its own, and
    // its EEPROM gives product 0x6001, matching its id.
    ksim::Board extra{0, *ksim::builtin_profile("extra_ftdi")};
    const auto listed = extra.devices();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_STREQ(listed[0].record.serial, "A50285BI");
    EXPECT_STREQ(listed[0].record.description, "FT232R USB UART");
    EXPECT_EQ(listed[0].record.id, 0x04036001u);
    EXPECT_EQ(listed[0].record.type, 5u);
    uint64_t s = 0;
    uint16_t product = 0;
    ASSERT_EQ(listed[0].interface->open(s), ksim::kFtOk);
    ASSERT_EQ(listed[0].interface->ee_read(s, product), ksim::kFtOk);
    EXPECT_EQ(product, 0x6001);
    EXPECT_STREQ(listed[1].record.serial, "KX0001A");
}

}  // namespace
