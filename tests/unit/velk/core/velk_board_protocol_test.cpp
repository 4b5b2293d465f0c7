// The request protocol of VelkBoard: byte layouts, reply decoding, buffer limits, fast
// commands, DAQ start and stop, and the retry policy of register reads.
#include <deque>
#include <functional>
#include <numeric>

#include "read_failure_cases.h"
#include "thrown_by.h"
#include "velk/util/sleep.h"
#include "velk_board_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// The warning expected once for each failed read attempt; the retry tests count how often it
// appears among the Warning lines.
const std::string read_retry_warning = "Error in reading from ftdi, sleeping and retrying...";

// One write call, its arguments and the exact bytes it must put on the wire; internal picks
// write_internal_register instead of write_register.
struct WriteCase {
    const char* name;
    bool internal;
    Bytes addrs;
    std::vector<uint64_t> values;
    Bytes request;
};

// User writes start with 0x60 and the count, then each address and its value as two big-endian
// bytes, so 0xABCDEF keeps only 0xCDEF. Internal writes start with 0x50 and carry one value byte,
// so 0x1FF goes out as 0xFF.
const WriteCase write_cases[] = {
    {"user register 1", false, {1}, {0x1234}, {0x60, 0x01, 0x01, 0x12, 0x34}},
    {"user bits above 15 dropped",
     false,
     {3, 4},
     {0xABCDEF, 0x5},
     {0x60, 0x02, 0x03, 0xCD, 0xEF, 0x04, 0x00, 0x05}},
    {"no user register", false, {}, {}, {0x60, 0x00}},
    {"internal register 11", true, {11}, {0x1FF}, {0x50, 0x01, 0x0B, 0xFF}},
    {"internal registers in order",
     true,
     {9, 2},
     {0x03, 0x80},
     {0x50, 0x02, 0x09, 0x03, 0x02, 0x80}},
};

// Each case must produce exactly one Write and no Read, and the returned count must equal the
// request length, e.g. 5 for one user register (header, count, address, two value bytes).
TEST_F(VelkBoardTest, WriteRequestsCarryAddressValuePairsInOneWrite) {
    for (const WriteCase& c : write_cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, so fake().written holds only this case's request.
        forget_traffic();
        Bytes addrs = c.addrs;
        std::vector<uint64_t> values = c.values;
        const BYTE n = static_cast<BYTE>(addrs.size());
        const int sent = c.internal ? board->write_internal_register(n, addrs.data(), values.data())
                                    : board->write_register(n, addrs.data(), values.data());
        EXPECT_EQ(fake().written, c.request);
        EXPECT_EQ(sent, static_cast<int>(c.request.size()));
        EXPECT_EQ(fake().count_calls("Write"), 1);
        EXPECT_EQ(fake().count_calls("Read"), 0);
    }
}

// The read request is 0x90, the count and the addresses (21 = 0x15, 22 = 0x16); the reply holds
// two big-endian bytes per register in request order, so the return value 4 counts reply bytes for
// two registers.
TEST_F(VelkBoardTest, UserRegisterReadDecodesBigEndianValuesInRequestOrder) {
    core.user[21] = 0xBEEF;
    core.user[22] = 0x0102;
    Bytes addrs = {21, 22};
    uint64_t values[2] = {};
    EXPECT_EQ(board->read_register(2, addrs.data(), values), 4);
    EXPECT_EQ(fake().written, (Bytes{0x90, 0x02, 0x15, 0x16}));
    EXPECT_EQ(values[0], 0xBEEFu);
    EXPECT_EQ(values[1], 0x0102u);
}

// A one-byte count allows at most 255 addresses, so the request is 0x80, 0xFF and 255 addresses,
// 257 bytes in all. Internal registers reply with one byte each, hence a return value of 255.
TEST_F(VelkBoardTest, AllInternalRegistersAreReadInOneRequest) {
    // XOR with 0x5A gives every register a value unlike its address, so a reply decoded one
    // position off fails the per-register check.
    for (unsigned a = 0; a < 256; ++a) core.internal[a] = static_cast<BYTE>(a ^ 0x5A);
    Bytes addrs(255);
    std::iota(addrs.begin(), addrs.end(), BYTE{1});
    std::vector<uint64_t> values(255);
    EXPECT_EQ(board->read_internal_register(255, addrs.data(), values.data()), 255);
    ASSERT_EQ(core.requests.size(), 1u);
    EXPECT_EQ(core.requests[0].size(), 257u);
    EXPECT_EQ(core.requests[0][0], 0x80);
    EXPECT_EQ(core.requests[0][1], 0xFF);
    for (unsigned a = 1; a <= 255; ++a) ASSERT_EQ(values[a - 1], a ^ 0x5A) << "register " << a;
    // An empty input shows the whole 255-byte reply was consumed, with nothing left over for the
    // next request.
    EXPECT_TRUE(fake().rx.empty());
}

// A user write takes 2 + 3 × n bytes: 172 registers make 518 bytes and are sent, 173 would make
// 521 and throw. The limit therefore lies between 518 and 520 bytes.
TEST_F(VelkBoardTest, RequestsBeyondTheLocalBufferAreRefusedBeforeAnythingIsSent) {
    Bytes addrs(255, 1);
    std::vector<uint64_t> values(255, 7);
    EXPECT_EQ(board->write_register(172, addrs.data(), values.data()), 518);
    forget_traffic();

    EXPECT_THROW(board->write_register(173, addrs.data(), values.data()), std::string);
    EXPECT_THROW(board->read_register_data(9, 3, 255, addrs.data(), values.data()), std::string);
    // A refused request writes nothing, and values[0] still holding 7 shows the refused read
    // decoded nothing into the caller's array.
    EXPECT_TRUE(fake().written.empty());
    EXPECT_EQ(values[0], 7u);
}

// The lambda runs one command; request holds the two bytes expected; debug_lines holds the leading
// Debug lines expected, in order.
struct FastCommandCase {
    const char* name;
    std::function<void(VelkBoard&)> run;
    Bytes request;
    std::vector<std::string> debug_lines;
};

// User fast commands use header 0x40 and internal ones 0x30, each followed by a single code byte.
// Each named reset is an internal fast command with a fixed code that logs its own line before the
// generic "Sending internal fast command" line.
TEST_F(VelkBoardTest, FastCommandsSendTwoBytesAndAnnounceThemselves) {
    const FastCommandCase cases[] = {
        {"user",
         [](VelkBoard& b) { b.send_fast_command(2); },
         {0x40, 0x02},
         {"Sending fast command 0x2"}},
        {"internal",
         [](VelkBoard& b) { b.send_internal_fast_command(0x1B); },
         {0x30, 0x1B},
         {"Sending internal fast command 0x1b"}},
        {"fpga reset",
         [](VelkBoard& b) { b.fpga_reset_cmd(); },
         {0x30, 0x06},
         {"Sending fast command to RESET the FPGA", "Sending internal fast command 0x6"}},
        {"velk reset",
         [](VelkBoard& b) { b.velk_reset_cmd(); },
         {0x30, 0x07},
         {"Sending fast command to RESET VELK IP block", "Sending internal fast command 0x7"}},
        {"user reset",
         [](VelkBoard& b) { b.user_reset_cmd(); },
         {0x30, 0x08},
         {"Sending fast command to RESET USER block(s)", "Sending internal fast command 0x8"}},
        {"ftdi reset",
         [](VelkBoard& b) { b.ftdi_reset_cmd(); },
         {0x30, 0x09},
         {"Sending fast command to RESET FTDI chip", "Sending internal fast command 0x9"}},
        {"tdc coarse reset",
         [](VelkBoard& b) { b.tdc_coarse_reset_cmd(); },
         {0x30, 0x0C},
         {"Sending fast command to reset FPGA-TDC Coarse Counter",
          "Sending internal fast command 0xc"}},
        {"clear internal registers",
         [](VelkBoard& b) { b.clear_internal_registers(); },
         {0x30, 0x05},
         {"Sending fast command to clear VELK internal configuration registers",
          "Sending internal fast command 0x5"}},
    };
    for (const FastCommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        forget_traffic();
        c.run(*board);
        EXPECT_EQ(fake().written, c.request);
        const std::vector<std::string> debug = lines_at(el::Level::Debug);
        // Only the leading Debug lines are compared, so any lines logged after them do not fail
        // the case.
        ASSERT_GE(debug.size(), c.debug_lines.size());
        EXPECT_EQ(std::vector<std::string>(debug.begin(), debug.begin() + c.debug_lines.size()),
                  c.debug_lines);
    }
}

// Three bytes queued before the call are gone afterwards, so clearing the registers also drains
// pending input.
TEST_F(VelkBoardTest, ClearingInternalRegistersDropsWhatWaitsInTheInput) {
    fake().reply({1, 2, 3});
    board->clear_internal_registers();
    EXPECT_TRUE(fake().rx.empty());
}

// The enable value 3 is written to internal register 9 first, then internal fast command 0x0A
// follows; core.requests records that order.
TEST_F(VelkBoardTest, StartAcquisitionWritesTheEnableValueThenSendsFastCommand10) {
    board->start_acquisition(3);
    EXPECT_EQ(core.requests, (std::vector<Bytes>{{0x50, 0x01, 0x09, 0x03}, {0x30, 0x0A}}));
    EXPECT_EQ(lines_at(el::Level::Debug).front(), "Sending fast command to enable DAQ");
}

// The stop is internal fast command 0x0B. After a 1000 ms pause the first queue check finds 300
// waiting plus 40 that arrived after the write, 340 in all; these are read in one call, and a
// second check finds 0.
TEST_F(VelkBoardTest, StopAcquisitionPausesThenDrainsTheInputTwice) {
    // Sleeps go into the call log, so their place among the USB calls shows.
    velk::set_sleep_hook(
        [this](unsigned ms) { fake().calls.push_back("Sleep " + std::to_string(ms)); });
    fake().reply(Bytes(300, 0xAA));
    // Forwards the request to the core and then queues 40 more bytes, so input keeps arriving
    // after the stop is written.
    fake().on_write = [this](const Bytes& bytes) {
        core.handle(fake(), bytes);
        fake().reply(Bytes(40, 0x55));  // frames still in flight when the stop arrives
    };

    board->stop_acquisition();

    EXPECT_EQ(fake().written, (Bytes{0x30, 0x0B}));
    EXPECT_EQ(fake().calls,
              (std::vector<std::string>{"Write 2/2", "Sleep 1000", "GetQueueStatus 340",
                                        "Read 340/340", "GetQueueStatus 0"}));
    EXPECT_TRUE(fake().rx.empty());
    EXPECT_EQ(lines_at(el::Level::Debug).front(), "Sending fast command to disable DAQ");
}

// Inputs and expected outcomes for one stop_leftover_acquisition call.
struct LeftoverCase {
    const char* name;
    size_t in_flight;               // stream bytes waiting when the stop is sent
    std::deque<DWORD> read_limits;  // what the reads hand over of them
    size_t pauses;                  // 2 ms pauses slept through
    std::string warning;
    std::string error;
};

// The stop goes out first; the input is then emptied until six checks in a row, 2 ms apart,
// find it empty, so a board that never streamed costs ten milliseconds.
TEST_F(VelkBoardTest, LeftoverAcquisitionIsStoppedAndItsTailDiscarded) {
    // The pause counts fit one 2 ms pause after each nonempty read plus five between the six empty
    // checks. A quiet board gets 5; one 340-byte read gets 1 + 5 = 6; reads of 30, 30 and the
    // remaining 40 get 3 + 5 = 8. With one byte per read, the stop gives up after 1000 pauses and
    // throws, logging no warning.
    const LeftoverCase cases[] = {
        {"quiet board", 0, {}, 5, "", ""},
        {"tail in flight",
         340,
         {},
         6,
         "Board KX0042A was still streaming: 340 bytes discarded",
         ""},
        {"tail trickling in",
         100,
         {30, 30},
         8,
         "Board KX0042A was still streaming: 100 bytes discarded",
         ""},
        {"stream that never ends", 2000, std::deque<DWORD>(1500, 1), 1000, "",
         "Board KX0042A keeps streaming after its DAQ was stopped"},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        forget_traffic();
        fake().rx.assign(c.in_flight, 0xAA);
        fake().read_limits = c.read_limits;
        // c.error is empty for the cases that must not throw.
        EXPECT_EQ(thrown_by([&] { board->stop_leftover_acquisition(); }), c.error);
        EXPECT_EQ(core.requests, (std::vector<Bytes>{{0x30, 0x0B}}));
        EXPECT_EQ(fake().calls.front(), "Write 2/2");
        EXPECT_EQ(lines_at(el::Level::Debug).front(),
                  "Stopping any acquisition left running on board KX0042A");
        EXPECT_EQ(lines_at(el::Level::Warning),
                  c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning});
        EXPECT_EQ(sleeps(), std::vector<unsigned>(c.pauses, 2));
        // The never-ending stream still has bytes waiting, so the drain checks do not apply.
        if (!c.error.empty()) continue;
        EXPECT_TRUE(fake().rx.empty());
        // The call log must end with six empty queue checks in a row, the run that ends the drain.
        const std::vector<std::string> last(fake().calls.end() - 6, fake().calls.end());
        EXPECT_EQ(last, std::vector<std::string>(6, "GetQueueStatus 0"));
    }
}

struct BitCase {
    BYTE addr;
    uint8_t bit;
    bool value;
    BYTE before;
    BYTE after;
};

// Setting one bit is a read of the register (0x80, 0x01, addr) followed by a write of the changed
// byte (0x50, 0x01, addr, value). For example, 0x08 with bit 5 set gives 0x08 | 0x20 = 0x28.
// Setting a bit that is already set still writes the byte back.
TEST_F(VelkBoardTest, SetInternalRegisterBitReadsModifiesAndWritesBack) {
    const BitCase cases[] = {
        {14, 5, true, 0x08, 0x28}, {14, 5, false, 0x28, 0x08}, {14, 5, true, 0x28, 0x28},
        {3, 0, false, 0xFF, 0xFE}, {3, 7, true, 0x00, 0x80},
    };
    for (const BitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "reg " << int{c.addr} << " bit " << int{c.bit});
        forget_traffic();
        core.internal[c.addr] = c.before;
        board->set_internal_register_bit(c.addr, c.bit, c.value);
        EXPECT_EQ(core.requests,
                  (std::vector<Bytes>{{0x80, 0x01, c.addr}, {0x50, 0x01, c.addr, c.after}}));
        EXPECT_EQ(core.internal[c.addr], c.after);
    }
}

// Registers are 8 bits wide, so bit 8 is refused before any byte goes out.
TEST_F(VelkBoardTest, SetInternalRegisterBitRefusesBitsBeyondTheRegister) {
    EXPECT_THROW(board->set_internal_register_bit(14, 8, true), std::string);
    EXPECT_TRUE(fake().written.empty());
}

// Enabling logs a SetBitMode call with mask ff and mode 40; disabling logs the same mask with mode
// 0.
TEST_F(VelkBoardTest, FtdiClockFollowsTheRequestedState) {
    board->enable_ftdi_clk(true);
    EXPECT_EQ(fake().count_calls("SetBitMode ff 40"), 1);
    board->enable_ftdi_clk(false);
    EXPECT_EQ(fake().count_calls("SetBitMode ff 0"), 1);
    EXPECT_EQ(lines_at(el::Level::Debug),
              (std::vector<std::string>{"Enabling FTDI clock...", "Disabling FTDI clock..."}));
}

// The core stays silent for the first `failures` requests, then answers.
struct RetryCase {
    int failures;
    bool succeeds;
};

// A failed read repeats the whole request, up to 20 attempts in all, so attempts_made is
// min(failures + 1, 20). With 19 silent attempts the twentieth answers; with 20 or more every
// attempt fails and the read throws. Each failed attempt, the last included, costs one warning,
// one 2000 ms sleep and one queue check.
TEST_F(VelkBoardTest, RegisterReadsAreRetriedAsAWholeTwentyTimesInAll) {
    for (RetryCase c : {RetryCase{0, true}, RetryCase{1, true}, RetryCase{19, true},
                        RetryCase{20, false}, RetryCase{25, false}}) {
        SCOPED_TRACE(testing::Message() << c.failures << " silent attempts");
        forget_traffic();
        core.user[5] = 0xCAFE;
        int attempts = 0;
        // Every write counts as an attempt; the core answers only once the count exceeds
        // c.failures.
        fake().on_write = [&](const Bytes& bytes) {
            if (++attempts > c.failures) core.handle(fake(), bytes);
        };
        Bytes addrs = {5};
        uint64_t value = 0;
        const int attempts_made = std::min(c.failures + 1, 20);
        if (c.succeeds) {
            EXPECT_EQ(board->read_register(1, addrs.data(), &value), 2);
            EXPECT_EQ(value, 0xCAFEu);
        } else {
            try {
                board->read_register(1, addrs.data(), &value);
                ADD_FAILURE() << "no exception";
            } catch (const std::string& e) {
                EXPECT_EQ(e, "Exceeded read_register retries to ftdi");
            }
        }
        const int failed = c.succeeds ? c.failures : 20;
        EXPECT_EQ(attempts, attempts_made);
        // "Write 3/3" is the three-byte read request 0x90, 0x01, 0x05, sent once per attempt.
        EXPECT_EQ(fake().count_calls("Write 3/3"), attempts_made);
        EXPECT_EQ(lines_at(el::Level::Warning),
                  std::vector<std::string>(failed, read_retry_warning));
        EXPECT_EQ(count_sleeps(2000), failed);
        EXPECT_EQ(fake().count_calls("GetQueueStatus"), failed);
    }
}

// On the first attempt the core replies, but read_limits hands over nothing for max_retries reads,
// so that reply stays queued. The board must discard it before resending, which is why the value
// is the second reply's 0xBEEF and not the stale 0xDEAD.
TEST_F(VelkBoardTest, ALateReplyIsDrainedBeforeTheRequestIsSentAgain) {
    core.user[7] = 0xDEAD;
    int attempts = 0;
    fake().on_write = [&](const Bytes& bytes) {
        core.handle(fake(), bytes);
        if (++attempts == 1) {
            fake().read_limits.assign(FTDI2XXChannel::max_retries, 0);  // arrives too late
            core.user[7] = 0xBEEF;
        }
    };
    Bytes addrs = {7};
    uint64_t value = 0;
    board->read_register(1, addrs.data(), &value);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(fake().rx.empty());
}

// An I/O error on the write is not a read failure: it comes out at once with the channel's status
// message, after one write and with no warning or retry sleep.
TEST_F(VelkBoardTest, OtherFailuresDuringAReadArePassedOnAtOnce) {
    fake().failures["Write"] = FT_IO_ERROR;
    Bytes addrs = {5};
    uint64_t value = 0;
    try {
        board->read_register(1, addrs.data(), &value);
        ADD_FAILURE() << "no exception";
    } catch (const std::string& e) {
        EXPECT_EQ(e.rfind("FTDI2XXChannel status invalid at ", 0), 0u) << e;
    }
    EXPECT_EQ(fake().count_calls("Write"), 1);
    EXPECT_TRUE(lines_at(el::Level::Warning).empty());
    EXPECT_EQ(count_sleeps(2000), 0);
}

// Each case's fail() breaks only the first attempt. Retried cases then succeed on the second
// attempt with 0xCAFE; every other failure propagates at once and leaves value at 0.
TEST_F(VelkBoardTest, OnlyTheChannelsReadFailureIsRetriedWhateverTheText) {
    for (const ReadFailureCase& c : read_failure_cases()) {
        SCOPED_TRACE(c.name);
        forget_traffic();
        core.user[5] = 0xCAFE;
        int attempts = 0;
        fake().on_write = [&](const Bytes& bytes) {
            if (++attempts == 1) c.fail();
            core.handle(fake(), bytes);
        };
        Bytes addrs = {5};
        uint64_t value = 0;
        EXPECT_EQ(thrown_by([&] { board->read_register(1, addrs.data(), &value); }), c.error);
        EXPECT_EQ(attempts, c.retried ? 2 : 1);
        EXPECT_EQ(count_sleeps(VelkBoard::read_retry_pause_ms), c.retried ? 1 : 0);
        EXPECT_EQ(lines_at(el::Level::Warning).size(), c.retried ? 1u : 0u);
        EXPECT_EQ(value, c.retried ? 0xCAFEu : 0u);
    }
}

}  // namespace
