// The control interface: what it shows of the emulated state, the faults it injects and how it
// refuses bad commands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim_control_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs two boards, profiles default and no_tdc, listed as KX0001 and KX0002, with seed 7, which
// the seed command echoes back.
class SimControlTest : public SimControlFixture {
  protected:
    SimControlTest() : SimControlFixture({"default", "no_tdc"}, 7) {}

    // Opens board 0's interface A with its FPGA clock running.
    uint64_t open_a() {
        uint64_t s = 0;
        // EXPECT rather than ASSERT: gtest allows ASSERT only in functions returning void, so a
        // failed step is recorded and the handle is still returned.
        EXPECT_EQ(a().open(s), ksim::kFtOk);
        EXPECT_EQ(a().set_bit_mode(s, 0xFF, ksim::kModeSyncFifo), ksim::kFtOk);
        // The 20 ms timeouts let a read that finds fewer bytes than asked for return with what it
        // has; the fault test relies on this when a muted reply never comes.
        EXPECT_EQ(a().set_timeouts(s, 20, 20), ksim::kFtOk);
        return s;
    }
    ksim::FtInterface& a() { return emulator.boards()[0]->interface_a(); }
};

TEST_F(SimControlTest, BoardsAndRegistersAreShown) {
    // Each line is index, serial, description and profile, one line per board in the fixture's
    // order.
    EXPECT_EQ(ok("boards"), "0 KX0001 B-KSX-T-002-01 default\n1 KX0002 B-KSX-T-002-01 no_tdc");
    // Boards are addressed by index or serial, and addresses by decimal or hex, so 0x5 and 5 name
    // the same register.
    EXPECT_EQ(ok("reg 0 internal 21"), "60");
    EXPECT_EQ(ok("reg KX0002 internal 0x5"), "0");
    EXPECT_EQ(ok("set-reg 1 user 3 0xBEEF"), "ok");
    // 0xBEEF is 48879: user registers take 16-bit values, while the refusals below cap internal
    // values at 255.
    EXPECT_EQ(ok("reg 1 user 3"), "48879");
    EXPECT_EQ(ok("set-reg 0 internal 5 9"), "ok");  // set-up may change a capability
    EXPECT_EQ(ok("reg 0 internal 5"), "9");
    EXPECT_EQ(ok("seed"), "7");
}

TEST_F(SimControlTest, LogsShowWhatTheCoreReceivedUntilCleared) {
    const uint64_t s = open_a();
    uint32_t accepted = 0;
    // The expected logs pair these bytes with what the core saw: 0x30 6 and 0x30 10 as internal
    // fast commands, 0x40 2 as a user one, 0x02 as a string request of 2, and 0x50 1 9 3 as a
    // single internal write, after which daq reports on 3.
    ASSERT_EQ(a().write(s, Bytes{0x30, 6, 0x40, 2, 0x02, 0x50, 1, 9, 3, 0x30, 10}, accepted),
              ksim::kFtOk);
    EXPECT_EQ(ok("fastcmds 0"), "internal 6\nuser 2\ninternal 10");
    EXPECT_EQ(ok("requests 0"),
              "fast-internal 6\nfast-user 2\nstring 2\nwrite-internal 1\nfast-internal 10");
    EXPECT_EQ(ok("daq 0"), "on 3");
    EXPECT_EQ(ok("clear-log 0"), "ok");
    EXPECT_EQ(ok("fastcmds 0"), "");
    EXPECT_EQ(ok("requests 0"), "");
    // Board 1 got no traffic, so its log is empty whether or not it was cleared.
    EXPECT_EQ(ok("fastcmds 1"), "");
}

class SimControlTimeTest : public SimControlFixture {
  protected:
    // Scale 40 on a single default board with seed 1: emulated time runs 40 times as fast as wall
    // time.
    SimControlTimeTest() : SimControlFixture({"default"}, 1, 40) {}
    // Emulated nanoseconds from the answer of `time 0`, after its scale line.
    int64_t emulated_ns() {
        const std::string text = ok("time 0");
        const std::string head = "scale 40\nnow-ns ";
        // rfind at position 0 is a starts-with test; on a mismatch the streamed text shows the
        // whole answer.
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        // stoll stops at the first character that is not a digit, so anything after the number is
        // ignored.
        return std::stoll(text.substr(head.size()));
    }
};

TEST_F(SimControlTimeTest, TimeShowsTheScaleAndTheEmulatedTimeRunningAtIt) {
    const int64_t before = emulated_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 5 ms of sleep is at least 5,000,000 wall nanoseconds, so at scale 40 the emulated clock must
    // advance by at least 200,000,000 ns; GE allows for the sleep overrunning.
    EXPECT_GE(emulated_ns() - before, 40 * 5'000'000);
    // Only board 0 exists here, so index 2 gets the no-board refusal.
    EXPECT_EQ(run("time 2").text, "no board '2' (give an index from 0 or a serial)");
}

TEST_F(SimControlTest, ClockFollowsInterfaceAMode) {
    // Until interface A is opened and put in sync FIFO mode, the FPGA clock is reported off.
    EXPECT_EQ(ok("clock 0"), "off");
    const uint64_t s = open_a();
    EXPECT_EQ(ok("clock 0"), "on");
    EXPECT_EQ(a().close(s), ksim::kFtOk);
    EXPECT_EQ(ok("clock 0"), "on");  // closing the handle leaves the chip's mode as it was
    EXPECT_EQ(ok("unplug 0"), "ok");
    // Unplugging stops the clock along with the board.
    EXPECT_EQ(ok("clock 0"), "off");
}

TEST_F(SimControlTest, FaultsReachTheLinkAndTheChip) {
    const uint64_t s = open_a();
    Bytes reply;
    uint32_t accepted = 0;
    // Per the usage text this is <bytes> <calls>: the next single write call takes only 2 of its
    // bytes.
    EXPECT_EQ(ok("fault 0 partial-write 2 1"), "ok");
    ASSERT_EQ(a().write(s, Bytes{0x80, 1, 5}, accepted), ksim::kFtOk);
    EXPECT_EQ(accepted, 2u);
    // Sending the missing third byte completes the read request, so register 5 answers 4 although
    // the request came in two calls.
    ASSERT_EQ(a().write(s, Bytes{5}, accepted), ksim::kFtOk);
    ASSERT_EQ(a().read(s, 1, reply, nullptr), ksim::kFtOk);
    EXPECT_EQ(reply, Bytes{4});

    EXPECT_EQ(ok("fault 0 stuck-bit 7 1"), "ok");
    EXPECT_EQ(ok("fault 0 mute 1"), "ok");
    ASSERT_EQ(a().write(s, Bytes{0x80, 1, 5, 0x80, 1, 5}, accepted), ksim::kFtOk);
    ASSERT_EQ(a().read(s, 2, reply, nullptr), ksim::kFtOk);
    EXPECT_EQ(reply, Bytes{0x84});

    // A kind limits the loss to replies of that kind of request.
    EXPECT_EQ(ok("fault 0 clear"), "ok");
    EXPECT_EQ(ok("fault 0 mute 1 read-user"), "ok");
    // User read, internal read, user read. The expected bytes show each user reply as two bytes,
    // so the unmuted answer would be 5 bytes; dropping only the first user reply leaves 4, then 0
    // 0.
    ASSERT_EQ(a().write(s, Bytes{0x90, 1, 5, 0x80, 1, 5, 0x90, 1, 5}, accepted), ksim::kFtOk);
    ASSERT_EQ(a().read(s, 3, reply, nullptr), ksim::kFtOk);
    EXPECT_EQ(reply, (Bytes{4, 0, 0}));

    // A short reply loses its last byte: the next reply follows straight on.
    EXPECT_EQ(ok("fault 0 clear"), "ok");
    EXPECT_EQ(ok("fault 0 short 1 read-user"), "ok");
    // The first user reply keeps only its first byte, 0, and the internal 4 and the second user
    // reply's 0 0 follow it directly: 4 bytes instead of 5.
    ASSERT_EQ(a().write(s, Bytes{0x90, 1, 5, 0x80, 1, 5, 0x90, 1, 5}, accepted), ksim::kFtOk);
    ASSERT_EQ(a().read(s, 4, reply, nullptr), ksim::kFtOk);
    EXPECT_EQ(reply, (Bytes{0, 4, 0, 0}));

    // The clear that follows removes this pending partial-write as well, so all 3 bytes of the
    // next write are taken.
    EXPECT_EQ(ok("fault 0 partial-write 0 5"), "ok");
    EXPECT_EQ(ok("fault 0 clear"), "ok");
    ASSERT_EQ(a().write(s, Bytes{0x80, 1, 5}, accepted), ksim::kFtOk);
    EXPECT_EQ(accepted, 3u);
    ASSERT_EQ(a().read(s, 1, reply, nullptr), ksim::kFtOk);
    EXPECT_EQ(reply, Bytes{4});
}

TEST_F(SimControlTest, UnplugEndsOpenHandlesAndHidesTheBoard) {
    const uint64_t s = open_a();
    // The serial names the same board as index 0; board 1's two interfaces stay listed.
    EXPECT_EQ(ok("unplug KX0001"), "ok");
    EXPECT_EQ(emulator.list_devices().size(), 2u);
    uint32_t n = 0;
    // The handle opened before the unplug now fails with an I/O error.
    EXPECT_EQ(a().queue_status(s, n), ksim::kFtIoError);
    EXPECT_EQ(ok("plug 0"), "ok");
    // Plugging board 0 back lists its two interfaces again, four in all.
    EXPECT_EQ(emulator.list_devices().size(), 4u);
    EXPECT_EQ(a().queue_status(s, n), ksim::kFtIoError);  // the old handle stays dead
    EXPECT_EQ(ok("reg 0 internal 21"), "60");             // the board kept its state
}

TEST_F(SimControlTest, FtdiShowsTheStoredSettings) {
    uint64_t s = 0;
    // Opened but never given a bit mode, so A reports mode 0 and mask 0.
    ASSERT_EQ(a().open(s), ksim::kFtOk);
    ASSERT_EQ(a().set_latency_timer(s, 1), ksim::kFtOk);
    ASSERT_EQ(a().set_usb_parameters(s, 65536, 65536), ksim::kFtOk);
    ASSERT_EQ(a().set_timeouts(s, 100, 100), ksim::kFtOk);
    ASSERT_EQ(a().set_flow_control(s, 0x100, 0, 0), ksim::kFtOk);
    // flow 256 is the 0x100 set above; B was never opened and shows defaults: latency 16,
    // 4096-byte USB sizes and zero timeouts.
    EXPECT_EQ(ok("ftdi 0"),
              "A present 1 open 1 mode 0 mask 0 read-timeout 100 write-timeout 100 latency 1 "
              "usb-in 65536 usb-out 65536 flow 256 queued 0\n"
              "B present 1 open 0 mode 0 mask 0 read-timeout 0 write-timeout 0 latency 16 "
              "usb-in 4096 usb-out 4096 flow 0 queued 0");
}

// A command that must be refused, and the exact text of its refusal.
struct Refused {
    const char* command;
    const char* message;
};

// Covers refusals at each parsing step: empty input, an unknown verb, a missing argument, an
// unknown board, a bad register space, and the limits on addresses, values, lines and levels.
const Refused refusals[] = {
    {"", "empty command (try 'help')"},
    {"dance 0", "unknown command 'dance' (try 'help')"},
    {"reg 0 internal", "usage: reg <board> internal|user <addr>"},
    {"reg 5 internal 1", "no board '5' (give an index from 0 or a serial)"},
    {"reg 0 external 1", "register space 'external' is neither 'internal' nor 'user'"},
    {"reg 0 user 256", "address 256 is above 255"},
    {"set-reg 0 internal 1 0x100", "value 0x100 is above 255"},
    {"set-reg 0 user 1 65536", "value 65536 is above 65535"},
    {"set-reg 0 user 1 ten", "value 'ten' is not a number"},
    {"fault 0 stuck-bit 8 1", "line 8 is above 7"},
    {"fault 0 stuck-bit 1 2", "level 2 is above 1"},
    {"fault 0 melt",
     "usage: fault <board> mute|short <n> [request kind] | partial-write <bytes> <calls> | "
     "stuck-bit <line 0-7> <0|1> | clear"},
    {"boards extra", "usage: boards"},
};

TEST_F(SimControlTest, BadCommandsAreRefusedWithTheReason) {
    for (const Refused& r : refusals) {
        // run, not ok: ok would expect the command to be accepted and fail the test on each
        // refusal.
        const ksim::ControlAnswer answer = run(r.command);
        EXPECT_FALSE(answer.ok) << r.command;
        EXPECT_EQ(answer.text, r.message) << r.command;
    }
    // Register 10 still reads 255 after the refused set-reg commands.
    EXPECT_EQ(ok("reg 0 internal 10"), "255");  // nothing changed on the way
}

}  // namespace
