/*
 * Tests FTDI2XXChannel, the wrapper around one D2XX device index. It covers open and close, status
 * checks that throw a message carrying the caller's file and line, and write and read loops with
 * bounded retries and pauses. It also covers queue purging, the FT245 and MPSSE set-up sequences
 * with MPSSE synchronisation, GPIO and clock commands, and transfer tracing at verbose level 8.
 * The fixture's FakeD2xx records each driver call as a string, returns scripted statuses, replies
 * and per-call limits, and counts sleeps. Most tests open the channel and clear that record first,
 * so only the calls under test are compared.
 */
#include "velk/usb/ftdi_channel.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <functional>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "fake_d2xx.h"
#include "ft_node.h"
#include "thrown_by.h"
#include "usb_log_capture.h"
#include "velk/usb/libftdi_backend_mapping.h"

namespace {

using Bytes = std::vector<BYTE>;

// Returns n bytes counting up from first. Values wrap past 0xFF because the arithmetic is on BYTE,
// as with the 1300 bytes in the purge test.
Bytes counting_bytes(size_t n, BYTE first = 0) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class ChannelTest : public ::testing::Test {
  protected:
    FakeD2xx& fake() { return scope.fake(); }
    const std::vector<unsigned>& sleeps() const { return scope.sleeps(); }

    // Opens the channel and forgets the open's calls and log lines, so expectations start from an
    // opened, clean state.
    void open_channel() {
        channel.open();
        fake().calls.clear();
        log.clear();
    }

    // The device's MPSSE engine: a bad opcode is answered with `sync_answer`.
    void answer_bad_opcode_with(const Bytes& sync_answer) {
        fake().on_write = [this, sync_answer](const Bytes& bytes) {
            if (bytes == Bytes{0xAB}) fake().reply(sync_answer);
        };
    }

    FakeD2xxScope scope;
    UsbLogCapture log;
    // Device index 3 with serial KX7A; "Open 3" in the records refers to this index.
    FTDI2XXChannel channel{make_node("KX7A", "Kestrelix A", 0x2a), 3};
};

TEST_F(ChannelTest, RegistrationLogsTheDeviceRecord) {
    FT_DEVICE_LIST_INFO_NODE node = make_node("KX9B", "Kestrelix B", 0x2b);
    // Flags is set to 2 so it shows in the log. Registration logs one DEBUG line per node field,
    // with numbers in hex and no padding.
    node.Flags = 2;
    log.clear();
    FTDI2XXChannel other(node, 4);
    EXPECT_EQ(log.at(el::Level::Debug),
              (std::vector<std::string>{"New ftdi channel registered with index 4", " - Flags 0x2",
                                        " - Type 0x6", " - Id 0x4036010", " - LocId 0x2b",
                                        " - Serial KX9B", " - Description Kestrelix B",
                                        " - Handle 0x0"}));
    EXPECT_EQ(other.get_serial(), "KX9B");
    EXPECT_EQ(other.get_locid(), 0x2bu);
}

// Repeated opens and closes each reach the driver once.
TEST_F(ChannelTest, OpenAndCloseAreIdempotent) {
    channel.open();
    channel.open();
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"Open 3"}));
    channel.close();
    channel.close();
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"Open 3", "Close 3"}));
    EXPECT_TRUE(log.has(el::Level::Debug, "Opening channel with serial KX7A and index 3"));
    EXPECT_TRUE(log.has(el::Level::Debug, "Closing channel with serial KX7A"));
}

TEST_F(ChannelTest, FailedOpenLeavesTheChannelClosedAndRetriesOnTheNextOpen) {
    fake().failures["Open"] = FT_DEVICE_NOT_FOUND;
    // A failed Open throws the status message and leaves the channel counted as closed. close()
    // then sends nothing, and the next open tries the driver again.
    std::string message = thrown_by([&] { channel.open(); });
    EXPECT_TRUE(std::regex_match(
        message, std::regex("FTDI2XXChannel status invalid at .*ftdi_channel\\.cpp:[0-9]+: "
                            "FT_DEVICE_NOT_FOUND")))
        << message;
    channel.close();
    EXPECT_EQ(fake().count_calls("Close"), 0);

    fake().failures.clear();
    channel.open();
    EXPECT_EQ(fake().count_calls("Open"), 2);
}

TEST_F(ChannelTest, CheckStatusNamesTheCallersLocation) {
    // The macro must report the line where it is written, so the expected line is __LINE__ of the
    // line above plus one. A never-opened channel reports FT_INVALID_HANDLE.
    const int line = __LINE__ + 1;
    std::string message = thrown_by([&] { CHECK_CHANNEL_STATUS(channel); });
    EXPECT_EQ(message, "FTDI2XXChannel status invalid at " + std::string(__FILE__) + ":" +
                           std::to_string(line) + ": FT_INVALID_HANDLE");
    open_channel();
    EXPECT_NO_THROW(CHECK_CHANNEL_STATUS(channel));
}

// accepted lists what each Write call accepts in turn, and pauses counts sleeps of 100.
struct WriteCase {
    const char* name;
    DWORD len;
    std::vector<DWORD> accepted;  // by the driver, call by call; then everything
    int write_calls;
    size_t pauses;
    bool exceeds_retries;
};

TEST_F(ChannelTest, StatusMessageEndsWithTheBackendsReasonWhenItHasOne) {
    struct Case {
        const char* name;
        std::string reason;
        std::string ending;
    };
    // libusb_reason builds the reason text for a libusb error code. An empty reason adds nothing;
    // otherwise the reason follows the status name in parentheses.
    const Case cases[] = {
        {"a libusb failure", "libusb: LIBUSB_ERROR_NO_DEVICE",
         ": FT_IO_ERROR (libusb: LIBUSB_ERROR_NO_DEVICE)"},
        {"no reason", "", ": FT_IO_ERROR"},
        {"a refused access", libftdi_mapping::libusb_reason(LIBUSB_ERROR_ACCESS),
         ": FT_IO_ERROR (libusb: LIBUSB_ERROR_ACCESS: install the udev rule "
         "udev/60-kstx.rules (see README) or run as root)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_channel();
        fake().failures["Read"] = FT_IO_ERROR;
        fake().reasons["Read"] = c.reason;
        Bytes received(4, 0);
        const std::string message = thrown_by([&] { channel.raw_read(received.data(), 4); });
        EXPECT_EQ(message.rfind("FTDI2XXChannel status invalid at ", 0), 0u) << message;
        ASSERT_GE(message.size(), c.ending.size()) << message;
        EXPECT_EQ(message.substr(message.size() - c.ending.size()), c.ending);
        // The location is all that stands between the prefix and the status.
        EXPECT_TRUE(std::regex_match(message.substr(0, message.size() - c.ending.size()),
                                     std::regex("FTDI2XXChannel status invalid at "
                                                ".*ftdi_channel\\.cpp:[0-9]+")))
            << message;
    }
}

TEST_F(ChannelTest, WriteContinuesPartialTransfersUpToTwelveCalls) {
    // A write repeats until every byte is accepted, pausing 100 between calls and making at most
    // twelve calls. For example, 7 of 20 then the remaining 13 takes two calls and one pause.
    // Running out of calls throws and closes the channel, and no pause follows the twelfth call.
    const std::vector<WriteCase> cases = {
        {"accepted at once", 20, {}, 1, 0, false},
        {"continued after a pause", 20, {7}, 2, 1, false},
        {"completed by the twelfth call", 20, std::vector<DWORD>(11, 1), 12, 11, false},
        {"still short after twelve calls", 20, std::vector<DWORD>(12, 1), 12, 11, true},
        {"driver accepting nothing", 5, std::vector<DWORD>(12, 0), 12, 11, true},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeD2xxScope case_scope;
        FakeD2xx& fake = case_scope.fake();
        FTDI2XXChannel ch(make_node("KX7A", "Kestrelix A", 1), 0);
        ch.open();
        // write_limits caps each Write call in turn; once it is used up, the fake accepts
        // everything.
        fake.write_limits.assign(c.accepted.begin(), c.accepted.end());
        Bytes data = counting_bytes(c.len, 0x40);

        std::string message = thrown_by([&] { ch.write(data.data(), c.len); });

        EXPECT_EQ(fake.count_calls("Write"), c.write_calls);
        EXPECT_EQ(case_scope.sleeps(), std::vector<unsigned>(c.pauses, 100));
        if (c.exceeds_retries) {
            EXPECT_EQ(message, "Exceeded write retries to ftdi");
            EXPECT_EQ(fake.count_calls("Close"), 1);
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(fake.written, data);
            EXPECT_EQ(fake.count_calls("Close"), 0);
        }
    }
}

// A driver error ends the write at once, with no retry and no pause.
TEST_F(ChannelTest, WriteStopsAtADriverError) {
    open_channel();
    fake().failures["Write"] = FT_IO_ERROR;
    Bytes data = counting_bytes(4);
    std::string message = thrown_by([&] { channel.write(data.data(), 4); });
    EXPECT_TRUE(std::regex_match(message, std::regex("FTDI2XXChannel status invalid at .*: "
                                                     "FT_IO_ERROR")))
        << message;
    EXPECT_EQ(fake().count_calls("Write"), 1);
    EXPECT_TRUE(sleeps().empty());
}

// available is how many bytes the fake holds; every read below asks for 8.
struct ReadCase {
    const char* name;
    size_t available;
    std::vector<DWORD> delivered;  // by the driver, call by call; then what is there
    int read_calls;
    size_t pauses;
    bool exceeds_retries;
};

TEST_F(ChannelTest, ReadRetriesUpToTenAttempts) {
    // A read repeats while short, pausing 100 after each short attempt, for at most ten attempts.
    // One byte per call finishes 8 bytes in 8 reads with 7 pauses, and nine empty reads followed
    // by everything take 10 reads. With only 5 bytes, the tenth attempt is also short and still
    // pauses, giving 10 pauses; unlike write, the channel stays open.
    const std::vector<ReadCase> cases = {
        {"all at once", 8, {}, 1, 0, false},
        {"trickling in", 8, std::vector<DWORD>(7, 1), 8, 7, false},
        {"completed on the tenth attempt", 8, std::vector<DWORD>(9, 0), 10, 9, false},
        {"still short after ten attempts", 5, {}, 10, 10, true},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeD2xxScope case_scope;
        FakeD2xx& fake = case_scope.fake();
        FTDI2XXChannel ch(make_node("KX7A", "Kestrelix A", 1), 0);
        ch.open();
        Bytes sent = counting_bytes(c.available, 0x90);
        fake.reply(sent);
        fake.read_limits.assign(c.delivered.begin(), c.delivered.end());
        Bytes received(8, 0);

        // The EXPECT inside the lambda only runs when read returns; on a throw the message is
        // checked instead.
        std::string message = thrown_by([&] { EXPECT_EQ(ch.read(received.data(), 8), 8u); });

        EXPECT_EQ(fake.count_calls("Read"), c.read_calls);
        EXPECT_EQ(case_scope.sleeps(), std::vector<unsigned>(c.pauses, 100));
        EXPECT_EQ(fake.count_calls("Close"), 0);
        if (c.exceeds_retries) {
            EXPECT_EQ(message, "Exceeded read retries to ftdi");
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(received, sent);
        }
    }
}

// The short read throws ReadRetriesExceeded, not a bare string, so callers can catch that type and
// retry.
TEST_F(ChannelTest, AReadLeftShortThrowsTheTypeThatRetryingCallersCatch) {
    open_channel();
    fake().reply({1, 2});
    Bytes received(4, 0);
    EXPECT_THROW(channel.read(received.data(), 4), ReadRetriesExceeded);
}

// raw_read is a single driver read: it returns the count delivered and leaves the rest of the
// buffer untouched.
TEST_F(ChannelTest, RawReadReturnsWhatArrived) {
    open_channel();
    fake().reply({1, 2, 3});
    Bytes received(10, 0);
    EXPECT_EQ(channel.raw_read(received.data(), 10), 3u);
    EXPECT_EQ(received, (Bytes{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ChannelTest, PurgeReadsTheQueueIn512ByteChunks) {
    open_channel();
    // 1300 waiting bytes are drained in reads of at most 512: 512 + 512 + 276. An empty queue
    // needs only the status query.
    fake().reply(counting_bytes(1300));
    channel.purge();
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"GetQueueStatus 1300", "Read 512/512",
                                                      "Read 512/512", "Read 276/276"}));
    EXPECT_TRUE(log.has(el::Level::Trace, "Purging 1300 from read queue"));

    fake().calls.clear();
    channel.purge();
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"GetQueueStatus 0"}));
}

TEST_F(ChannelTest, PurgeEndsWhenTheAnnouncedBytesDoNotCome) {
    open_channel();
    fake().reply(counting_bytes(600));
    // The queue announces 600 bytes but the second read delivers none, so purge must stop there
    // instead of looping.
    fake().read_limits = {512, 0};
    channel.purge();
    EXPECT_EQ(fake().count_calls("Read"), 2);
}

TEST_F(ChannelTest, EmptyReadQueueDiscardsWhatIsWaiting) {
    open_channel();
    fake().reply({7, 8, 9});
    channel.empty_read_queue();
    EXPECT_TRUE(fake().rx.empty());
    EXPECT_TRUE(log.has(el::Level::Debug, "Read queue has 3 bytes in the queue, emptying"));
}

TEST_F(ChannelTest, Ft245ModeSetsUpTheChannelInOrder) {
    open_channel();
    fake().reply({0xEE, 0xEE});
    channel.set_ft245_mode();
    // Order of the FT245 set-up: reset, a bit-mode reset, a drain of the two stale bytes, a second
    // bit-mode reset, then SetBitMode 0 40. Transfer sizes, timeouts, latency and flow control
    // follow, with a final queue check.
    EXPECT_EQ(fake().calls,
              (std::vector<std::string>{
                  "ResetDevice", "SetBitMode 0 0", "GetQueueStatus 2", "Read 2/2", "SetBitMode 0 0",
                  "SetBitMode 0 40", "SetUSBParameters 65536 65536", "SetTimeouts 100 100",
                  "SetLatencyTimer 1", "SetFlowControl 100 0 0", "GetQueueStatus 0"}));
    EXPECT_TRUE(log.has(el::Level::Debug, "Sending reset to channel with serial KX7A"));
    EXPECT_TRUE(log.has(el::Level::Debug, "Setting mode ft245 to channel with serial KX7A"));
}

TEST_F(ChannelTest, MpsseModeSetsUpAndSynchronises) {
    for (bool reset_bitmode : {true, false}) {
        SCOPED_TRACE(reset_bitmode);
        open_channel();
        fake().written.clear();
        answer_bad_opcode_with({0xFA, 0xAB});
        channel.set_mpsse_mode(reset_bitmode);

        // The bit-mode reset flag only inserts SetBitMode 0 0 before entering MPSSE.
        // Synchronisation then writes 84 (loopback on), checks the queue is empty, writes AB,
        // reads the two-byte answer, writes 85 (loopback off) and checks the queue again.
        std::vector<std::string> expected = {
            "ResetDevice",           "GetQueueStatus 0",    "SetUSBParameters 65536 65536",
            "SetChars 0 0 0 0",      "SetTimeouts 100 100", "SetLatencyTimer 1",
            "SetFlowControl 100 0 0"};
        if (reset_bitmode) expected.push_back("SetBitMode 0 0");
        for (const char* call : {"SetBitMode 0 2", "Write 1/1", "GetQueueStatus 0", "Write 1/1",
                                 "GetQueueStatus 2", "Read 2/2", "Write 1/1", "GetQueueStatus 0"}) {
            expected.push_back(call);
        }
        EXPECT_EQ(fake().calls, expected);
        EXPECT_EQ(fake().written, (Bytes{0x84, 0xAB, 0x85}));
        EXPECT_TRUE(log.has(el::Level::Debug, "Setting mode mpsse to channel with serial KX7A"));
    }
}

struct SyncCase {
    const char* name;
    Bytes answer;
    bool synchronised;
};

TEST_F(ChannelTest, SynchronisationLooksForTheBadOpcodeAnswer) {
    // FA then AB must be found in order within the first eight bytes read; a pair whose AB is the
    // ninth byte is missed.
    const std::vector<SyncCase> cases = {
        {"answer alone", {0xFA, 0xAB}, true},
        {"other bytes before the answer", {0x00, 0x12, 0xFA, 0xAB}, true},
        {"answer at the end of eight bytes", {1, 2, 3, 4, 5, 6, 0xFA, 0xAB}, true},
        {"answer beyond eight bytes", {1, 2, 3, 4, 5, 6, 7, 0xFA, 0xAB}, false},
        {"wrong second byte", {0xFA, 0x00}, false},
        {"bytes in the wrong order", {0xAB, 0xFA}, false},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_channel();
        // Bytes left from the previous case are dropped so each answer is read on its own.
        fake().rx.clear();
        answer_bad_opcode_with(c.answer);
        std::string message = thrown_by([&] { channel.set_mpsse_mode(true); });
        EXPECT_EQ(message, c.synchronised ? "" : "Could not synchronize MPSSE");
    }
}

TEST_F(ChannelTest, SynchronisationGivesUpWhenTheDeviceStaysSilent) {
    open_channel();
    // With no reply, the wait polls 1000 times with a pause of 1 each and never reads, then fails
    // with the same error.
    answer_bad_opcode_with({});
    EXPECT_EQ(thrown_by([&] { channel.set_mpsse_mode(true); }), "Could not synchronize MPSSE");
    EXPECT_EQ(sleeps(), std::vector<unsigned>(1000, 1));
    EXPECT_EQ(fake().count_calls("Read"), 0);
}

TEST_F(ChannelTest, SynchronisationRefusesBytesLeftBeforeIt) {
    open_channel();
    // A byte that appears after the loopback command means the buffer was not empty before
    // synchronising. The channel throws, resets the bit mode as its last call, and never sends AB.
    fake().on_write = [this](const Bytes& bytes) {
        if (bytes == Bytes{0x84}) fake().reply({0x33});
    };
    EXPECT_EQ(thrown_by([&] { channel.set_mpsse_mode(true); }), "Receive buffer should be empty");
    EXPECT_EQ(fake().calls.back(), "SetBitMode 0 0");
    EXPECT_EQ(fake().count_calls("Write"), 1);
}

struct AccumulationCase {
    const char* name;
    std::function<void(FTDI2XXChannel&)> operation;
    std::map<std::string, FT_STATUS> failures;
    const char* status_name;
    const char* call_made_after_first_failure;
};

TEST_F(ChannelTest, SetUpSequencesReportTheOredStatus) {
    // Set-up sequences keep going after a failing call and OR the statuses, and the message names
    // the resulting enum value. For example, FT_INVALID_HANDLE (1) | FT_IO_ERROR (4) = 5,
    // FT_INSUFFICIENT_RESOURCES. The last field names a later call that must still happen exactly
    // once.
    const std::vector<AccumulationCase> cases = {
        {"reset",
         [](FTDI2XXChannel& c) { c.reset(); },
         {{"ResetDevice", FT_INVALID_HANDLE}, {"SetBitMode", FT_IO_ERROR}},
         "FT_INSUFFICIENT_RESOURCES",
         "SetBitMode 0 0"},
        {"ft245 mode",
         [](FTDI2XXChannel& c) { c.set_ft245_mode(); },
         {{"SetTimeouts", FT_DEVICE_NOT_OPENED}, {"SetLatencyTimer", FT_IO_ERROR}},
         "FT_INVALID_BAUD_RATE",
         "SetFlowControl 100 0 0"},
        {"mpsse mode",
         [](FTDI2XXChannel& c) { c.set_mpsse_mode(true); },
         {{"SetChars", FT_DEVICE_NOT_FOUND}, {"SetFlowControl", FT_IO_ERROR}},
         "FT_INVALID_PARAMETER",
         "SetBitMode 0 2"},
        {"purge",
         [](FTDI2XXChannel& c) { c.purge(); },
         {{"GetQueueStatus", FT_IO_ERROR}},
         "FT_IO_ERROR",
         "GetQueueStatus 0"},
    };
    for (const AccumulationCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_channel();
        fake().failures = c.failures;
        std::string message = thrown_by([&] { c.operation(channel); });
        EXPECT_TRUE(
            std::regex_match(message, std::regex(std::string("FTDI2XXChannel status invalid at "
                                                             ".*ftdi_channel\\.cpp:[0-9]+: ") +
                                                 c.status_name)))
            << message;
        EXPECT_EQ(fake().count_calls(c.call_made_after_first_failure), 1);
        fake().failures.clear();
        channel.close();  // an error status keeps the channel from closing
        EXPECT_EQ(fake().count_calls("Close"), 0);
        channel.open();
    }
}

struct GpioCase {
    const char* name;
    Bytes waiting;
    std::vector<DWORD> delivered;
    std::string error;
};

TEST_F(ChannelTest, GpioLowByteNeedsExactlyOneAnswerByte) {
    // get_gpio_low_byte writes 81, pauses 100 once, and needs exactly one byte waiting. Any other
    // count, or a read that delivers nothing, throws and resets the device once.
    const std::vector<GpioCase> cases = {
        {"one byte", {0x5A}, {}, ""},
        {"two bytes", {0x5A, 0x01}, {}, "Cannot read response from GPIO. Need to read 2 bytes"},
        {"no byte", {}, {}, "Cannot read response from GPIO. Need to read 0 bytes"},
        {"byte announced but not read", {0x5A}, {0}, "Cannot read response from GPIO. Got 0 bytes"},
    };
    for (const GpioCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_channel();
        fake().rx.clear();
        fake().written.clear();
        fake().read_limits.assign(c.delivered.begin(), c.delivered.end());
        // The scripted bytes arrive only in answer to 81, so the queue stays empty until the
        // request is written.
        fake().on_write = [this, c](const Bytes& bytes) {
            if (bytes == Bytes{0x81}) fake().reply(c.waiting);
        };
        // Sleeps accumulate across cases in the fixture, so the pause is counted from the size
        // before the call.
        const size_t pauses_before = sleeps().size();
        BYTE value = 0;
        std::string message = thrown_by([&] { value = channel.get_gpio_low_byte(); });

        EXPECT_EQ(message, c.error);
        EXPECT_EQ(fake().written, Bytes{0x81});
        EXPECT_EQ(sleeps().size(), pauses_before + 1);
        EXPECT_EQ(sleeps().back(), 100u);
        EXPECT_EQ(fake().count_calls("ResetDevice"), c.error.empty() ? 0 : 1);
        if (c.error.empty()) {
            EXPECT_EQ(value, 0x5A);
        }
        EXPECT_TRUE(log.has(el::Level::Debug, "Starting GPIO write read test"));
    }
}

struct CommandCase {
    const char* name;
    std::function<void(FTDI2XXChannel&)> operation;
    Bytes written;
};

TEST_F(ChannelTest, MpsseHelpersSendTheirCommandBytes) {
    // The clock command bytes are followed by the divisor, low byte first: 0x1234 gives 34 12.
    const std::vector<CommandCase> cases = {
        {"30 MHz clock",
         [](FTDI2XXChannel& c) { c.set_mpsse_clock_divisor(0); },
         {0x8B, 0x97, 0x8D, 0x86, 0x00, 0x00}},
        {"divisor low byte first",
         [](FTDI2XXChannel& c) { c.set_mpsse_clock_divisor(0x1234); },
         {0x8B, 0x97, 0x8D, 0x86, 0x34, 0x12}},
        {"high byte high",
         [](FTDI2XXChannel& c) { c.set_gpio_high_byte(true); },
         {0x82, 0xFF, 0xFF}},
        {"high byte low",
         [](FTDI2XXChannel& c) { c.set_gpio_high_byte(false); },
         {0x82, 0x00, 0xFF}},
        {"loopback on", [](FTDI2XXChannel& c) { c.set_loopback_mode(true); }, {0x84}},
        {"loopback off", [](FTDI2XXChannel& c) { c.set_loopback_mode(false); }, {0x85}},
    };
    open_channel();
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake().written.clear();
        c.operation(channel);
        EXPECT_EQ(fake().written, c.written);
    }
}

// A closed channel reports FT_INVALID_HANDLE before writing anything.
TEST_F(ChannelTest, GpioHighByteRefusesAClosedChannel) {
    std::string message = thrown_by([&] { channel.set_gpio_high_byte(true); });
    EXPECT_NE(message.find("FT_INVALID_HANDLE"), std::string::npos) << message;
    EXPECT_TRUE(fake().written.empty());
}

TEST_F(ChannelTest, ClockFollowsTheBitModeAndWaits) {
    open_channel();
    // enable_clock(true) and (false) map to the two SetBitMode calls below, each followed by a
    // pause of 100.
    channel.enable_clock(true);
    channel.enable_clock(false);
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"SetBitMode ff 40", "SetBitMode ff 0"}));
    EXPECT_EQ(sleeps(), (std::vector<unsigned>{100, 100}));
}

TEST_F(ChannelTest, TransfersAreTracedOnlyAboveVerboseLevelSeven) {
    open_channel();
    Bytes request = counting_bytes(12, 0x60);
    // request[1] is set to 1 to show that bytes are traced in hex without leading zeros.
    request[1] = 0x01;
    Bytes small = {0x0A, 0xFF};
    Bytes buffer(16);

    channel.write(request.data(), request.size());
    fake().reply({0x0A, 0x0B, 0x0C});
    channel.raw_read(buffer.data(), 5);
    EXPECT_TRUE(log.at(el::Level::Trace).empty());

    // Below level 8 nothing is traced. At level 8 a write lists at most ten bytes then "...",
    // followed by the count written, and a read lists what arrived, also capped at ten, with the
    // count in parentheses.
    el::Loggers::setVerboseLevel(8);
    channel.write(request.data(), request.size());
    channel.write(small.data(), small.size());
    fake().reply({0x0A, 0x0B, 0x0C});
    channel.raw_read(buffer.data(), 5);
    fake().reply(counting_bytes(11, 1));
    channel.raw_read(buffer.data(), 16);
    EXPECT_EQ(log.at(el::Level::Trace),
              (std::vector<std::string>{" Write [ 60 1 62 63 64 65 66 67 68 69 ... ]",
                                        " \u00b7 Wrote 12 bytes", " Write [ a ff ]",
                                        " \u00b7 Wrote 2 bytes", " Read [ a b c ] (3)",
                                        " Read [ 1 2 3 4 5 6 7 8 9 a ... ] (11)"}));
}

}  // namespace
