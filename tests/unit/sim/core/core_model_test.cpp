// The emulated FPGA core: request parsing byte by byte, replies of every request kind, register
// rules and the effects of the fast commands.
#include "core/core_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Each reply call stays a separate entry, so tests can count replies and also join them with
// all().
struct RecordingSink : ksim::ReplySink {
    std::vector<Bytes> replies;
    // Counts the core's requests to throw away output not yet sent.
    int drops = 0;
    // The first argument is ignored; only the bytes are kept.
    void reply(const std::string&, std::span<const uint8_t> bytes) override {
        replies.emplace_back(bytes.begin(), bytes.end());
    }
    void drop_unsent() override { ++drops; }
    Bytes all() const {
        Bytes out;
        for (const Bytes& r : replies) out.insert(out.end(), r.begin(), r.end());
        return out;
    }
};

// Records the transfers and answers each MOSI byte inverted, so the reply shows it came from the
// slave with the request's bytes.
struct InvertingSlave : ksim::SpiSlave {
    // One pair per transfer call, in call order.
    std::vector<std::pair<uint8_t, uint8_t>> transfers;  // master, option
    void transfer(uint8_t master, uint8_t option, std::span<const uint8_t> mosi,
                  std::span<uint8_t> miso) override {
        transfers.emplace_back(master, option);
        // Writes one inverted byte into miso for each byte of mosi, so miso must be at least as
        // long as mosi.
        for (size_t i = 0; i < mosi.size(); ++i) miso[i] = static_cast<uint8_t>(~mosi[i]);
    }
};

// A length byte followed by the characters, the layout of the string replies; the length is cut to
// eight bits.
Bytes text_reply(const std::string& s) {
    Bytes b{static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

class SimCoreModelTest : public testing::Test {
  protected:
    ksim::BoardProfile profile = *ksim::builtin_profile("default");
    InvertingSlave spi;
    // Declared after profile and spi, so both already exist when the core is built from them.
    ksim::CoreModel core{profile, spi};
    RecordingSink sink;

    void feed(const Bytes& bytes) { core.feed(bytes, sink); }
    // Reads the core's register file directly, without sending a request.
    uint8_t internal(uint8_t addr) { return core.internal_registers().read(addr); }
    std::vector<std::string> log() const {
        return {core.request_log().begin(), core.request_log().end()};
    }
};

struct RequestCase {
    const char* name;
    Bytes request;
    Bytes reply;
    const char* log_entry;
};

// Request layouts used below: 0x80 and 0x90 take a count and then one address per register,
// answering one byte per internal register and two per user register; 0x50 takes address and value
// pairs; 0x60 takes an address with a high and a low byte; 0x72 takes an option byte, a word count
// and three bytes per word; 0x30 and 0x40 take one code each.
const RequestCase request_cases[] = {
    {"firmware id", {0x00}, text_reply("KSX_TDC_DAQ_CRT"), "string 0"},
    {"build", {0x01}, text_reply("b118"), "string 1"},
    {"date", {0x02}, text_reply("2019/03/14 10:22:05"), "string 2"},
    {"git version", {0x03}, text_reply("6fd8e6e9"), "string 3"},
    {"device name", {0x04}, text_reply("EP3C5"), "string 4"},
    {"string beyond the five", {0x0E}, {0x00}, "string 14"},
    {"data-bus counter", {0x0F}, {0x0F, 0x01}, "counter"},
    {"internal capabilities and derived blocks",
     {0x80, 6, 1, 3, 5, 16, 18, 21},
     {0, 1, 4, 40, 3, 60},
     "read-internal 6"},
    {"user registers power on at 0", {0x90, 2, 7, 255}, {0, 0, 0, 0}, "read-user 2"},
    {"SPI transfer on master 2",
     {0x72, 0x05, 2, 1, 2, 3, 4, 5, 6},
     {0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9},
     "spi 2 2"},
    {"internal read of nothing", {0x80, 0}, {}, "read-internal 0"},
    {"user read of nothing", {0x90, 0}, {}, "read-user 0"},
    {"SPI transfer of no word", {0x72, 0, 0}, {}, "spi 2 0"},
    {"internal write", {0x50, 1, 10, 7}, {}, "write-internal 1"},
    {"user write of nothing", {0x60, 0}, {}, "write-user 0"},
    {"internal fast command", {0x30, 12}, {}, "fast-internal 12"},
    {"user fast command", {0x40, 2}, {}, "fast-user 2"},
};

// Each case runs on a fresh core, so the counter starts over and each log holds just that request;
// a zero unknown count shows that every byte belonged to the request.
TEST_F(SimCoreModelTest, EachRequestKindGetsItsReplyAndLogEntry) {
    for (const RequestCase& c : request_cases) {
        SCOPED_TRACE(c.name);
        ksim::CoreModel fresh(profile, spi);
        RecordingSink out;
        fresh.feed(c.request, out);
        EXPECT_EQ(out.all(), c.reply);
        // A request without reply bytes must not produce an empty reply either: a muted link
        // counts replies.
        EXPECT_EQ(out.replies.size(), c.reply.empty() ? 0u : 1u);
        ASSERT_EQ(fresh.request_log().size(), 1u);
        EXPECT_EQ(fresh.request_log().front(), c.log_entry);
        EXPECT_EQ(fresh.unknown_bytes(), 0u);
    }
}

// The low nibble of 0x72 names master 2, and the second byte reaches the slave unchanged as the
// option.
TEST_F(SimCoreModelTest, SpiTransferGoesToItsMasterWithTheOptionByte) {
    feed({0x72, 0x9C, 1, 0xAA, 0xBB, 0xCC});
    ASSERT_EQ(spi.transfers.size(), 1u);
    EXPECT_EQ(spi.transfers[0], std::make_pair(uint8_t{2}, uint8_t{0x9C}));
}

// Feeding one byte per call gives the same replies and log as a single call, so the parser keeps a
// partial request between calls. Traced: user 1 = 0x1234 and 9 = 0xABCD are read back as AB CD 12
// 34, then the counter 0F 01, then the inverted 1 2 3, then internal 11, which reads 2.
TEST_F(SimCoreModelTest, RequestsSplitOverWritesOrPackedInOneGiveTheSameReplies) {
    const Bytes stream = {0x60, 2,    1,    0x12, 0x34, 9, 0xAB, 0xCD, 0x90, 2, 9,
                          1,    0x0F, 0x72, 0,    1,    1, 2,    3,    0x80, 1, 11};
    feed(stream);
    const Bytes packed = sink.all();
    const auto packed_log = log();

    ksim::CoreModel split(profile, spi);
    RecordingSink split_sink;
    for (const uint8_t byte : stream) split.feed(Bytes{byte}, split_sink);

    EXPECT_EQ(packed, (Bytes{0xAB, 0xCD, 0x12, 0x34, 0x0F, 1, 0xFE, 0xFD, 0xFC, 2}));
    EXPECT_EQ(split_sink.all(), packed);
    EXPECT_EQ(std::vector<std::string>(split.request_log().begin(), split.request_log().end()),
              packed_log);
    EXPECT_EQ(packed_log, (std::vector<std::string>{"write-user 2", "read-user 2", "counter",
                                                    "spi 2 1", "read-internal 1"}));
}

// Seven bytes are dropped: 0x12, 0xA5, 0xFF, 0x70, 0x71, 0x73 and 0x2C. The counter and the read
// after them still parse, giving 0F 01 and then register 5's value of 4.
TEST_F(SimCoreModelTest, UnknownCommandBytesAreDroppedAndCounted) {
    // 0x1X, 0x2X, 0xAX-0xFX start nothing; 0x70/0x71 and 0x73 name no SPI master here.
    feed({0x12, 0xA5, 0xFF, 0x70, 0x71, 0x73, 0x0F, 0x2C, 0x80, 1, 5});
    EXPECT_EQ(core.unknown_bytes(), 7u);
    EXPECT_EQ(sink.all(), (Bytes{0x0F, 1, 4}));
}

// The count of 2 makes the first two 0x0F bytes addresses, each reading 0; only the third starts a
// counter request.
TEST_F(SimCoreModelTest, BytesInsideARequestAreDataNotCommands) {
    // An address byte of 0x0F must not be taken for a counter request.
    feed({0x80, 2, 0x0F, 0x0F, 0x0F});
    EXPECT_EQ(sink.all(), (Bytes{0, 0, 0x0F, 1}));
}

// Writes to read-only registers are ignored without stopping the request, so 5 and 16 keep their
// power-on values of 4 and 40 while the pairs after them still apply.
TEST_F(SimCoreModelTest, WritesHonourTheRegisterKinds) {
    // Capability 5 and writer bits 16 are read-only; 10, 11 and the SPI divider 18 are writable.
    feed({0x50, 5, 5, 9, 16, 1, 10, 7, 11, 0x21, 18, 9});
    EXPECT_EQ(internal(5), 4);
    EXPECT_EQ(internal(16), 40);
    EXPECT_EQ(internal(10), 7);
    EXPECT_EQ(internal(11), 0x21);
    EXPECT_EQ(internal(18), 9);
    feed({0x60, 1, 200, 0xBE, 0xEF});
    // A user write stores the high byte first, giving 0xBEEF.
    EXPECT_EQ(core.user_register(200), 0xBEEF);
}

// The first counter reply carries 1, so after 257 requests the second bytes run 1 to 255, then 0,
// then 1. An FPGA reset (internal fast command 6) starts the count again at 1.
TEST_F(SimCoreModelTest, DataBusCounterCountsModulo256AndRestartsOnFpgaReset) {
    Bytes seconds;
    for (int i = 0; i < 257; ++i) feed({0x0F});
    for (const Bytes& r : sink.replies) {
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], 0x0F);
        seconds.push_back(r[1]);
    }
    ASSERT_EQ(seconds.size(), 257u);
    EXPECT_EQ(seconds[0], 1);
    EXPECT_EQ(seconds[254], 255);
    EXPECT_EQ(seconds[255], 0);
    EXPECT_EQ(seconds[256], 1);

    sink.replies.clear();
    feed({0x30, 6, 0x0F, 0x0F});
    EXPECT_EQ(sink.all(), (Bytes{0x0F, 1, 0x0F, 2}));
}

// State changed by the host before a fast command: DAQ rate, SPI divider, a user register, the
// counter, DAQ running.
struct FastCommandCase {
    const char* name;
    uint8_t code;
    uint8_t daq_rate_after;  // internal 10, written 7
    uint8_t divider_after;   // internal 18, written 9
    uint16_t user_after;     // user 1, written 0x55
    uint8_t counter_after;   // second byte of the next counter reply (one was sent before)
    bool daq_after;
    int drops;
};

// FPGA reset (6) returns internal 10 to 255 and 18 to 3, clears user registers, restarts the
// counter, stops DAQ and drops unsent output once. Code 5 resets only internal 10 and 18, and code
// 8 only the user registers; 7 and 11 stop DAQ and leave the rest.
const FastCommandCase fast_cases[] = {
    {"PLL write is recorded only", 1, 7, 9, 0x55, 2, true, 0},
    {"clear configuration registers", 5, 255, 3, 0x55, 2, true, 0},
    {"FPGA reset", 6, 255, 3, 0, 1, false, 1},
    {"VELK IP reset", 7, 7, 9, 0x55, 2, false, 0},
    {"user blocks reset", 8, 7, 9, 0, 2, true, 0},
    {"FTDI reset drops unsent output", 9, 7, 9, 0x55, 2, true, 1},
    {"DAQ disable", 11, 7, 9, 0x55, 2, false, 0},
    {"TDC coarse reset is recorded only", 12, 7, 9, 0x55, 2, true, 0},
};

TEST_F(SimCoreModelTest, FastCommandsResetWhatTheyOwn) {
    for (const FastCommandCase& c : fast_cases) {
        SCOPED_TRACE(c.name);
        ksim::CoreModel fresh(profile, spi);
        RecordingSink out;
        // Sets internal 10 = 7, 18 = 9 and 9 = 3 and user 1 = 0x55, enables DAQ with fast command
        // 10, then sends one counter request so that the next one normally answers 2.
        fresh.feed(Bytes{0x50, 3, 10, 7, 18, 9, 9, 3, 0x60, 1, 1, 0, 0x55, 0x30, 10, 0x0F}, out);
        ASSERT_TRUE(fresh.daq_enabled());
        fresh.feed(Bytes{0x30, c.code}, out);
        // Only the counter reply sent after the fast command is checked.
        out.replies.clear();
        fresh.feed(Bytes{0x0F}, out);
        EXPECT_EQ(fresh.internal_registers().read(10), c.daq_rate_after);
        EXPECT_EQ(fresh.internal_registers().read(18), c.divider_after);
        EXPECT_EQ(fresh.internal_registers().read(5), 4);  // capabilities survive everything
        EXPECT_EQ(fresh.user_register(1), c.user_after);
        EXPECT_EQ(out.all(), (Bytes{0x0F, c.counter_after}));
        EXPECT_EQ(fresh.daq_enabled(), c.daq_after);
        EXPECT_EQ(out.drops, c.drops);
    }
}

// Fast command 10 enables DAQ and takes register 9's value as daq_value; fast command 11 disables
// it.
TEST_F(SimCoreModelTest, DaqEnableTakesTheValueOfRegister9) {
    feed({0x50, 1, 9, 3, 0x30, 10});
    EXPECT_TRUE(core.daq_enabled());
    EXPECT_EQ(core.daq_value(), 3);
    feed({0x30, 11});
    EXPECT_FALSE(core.daq_enabled());
}

// Logs what the core tells it, and computes status register 8 as the number of reads of it.
struct RecordingExtension : ksim::CoreExtension {
    explicit RecordingExtension(std::vector<std::string>& log, std::string name)
        : log(log), name(std::move(name)) {}
    void written(uint8_t addr, ksim::InternalRegisters& regs) override {
        log.push_back(name + " written " + std::to_string(addr) + "=" +
                      std::to_string(regs.read(addr)));
    }
    void read(uint8_t addr, ksim::InternalRegisters& regs) override {
        log.push_back(name + " read " + std::to_string(addr));
        // force sets register 8 directly, so each attached extension adds one to it on every read.
        if (addr == 8) regs.force(8, static_cast<uint8_t>(regs.read(8) + 1));
    }
    void fast_command(uint8_t code, ksim::InternalRegisters&) override {
        log.push_back(name + " fast " + std::to_string(code));
    }
    void reset(ksim::InternalRegisters& regs) override {
        log.push_back(name + " reset, 12=" + std::to_string(regs.read(12)));
    }
    std::vector<std::string>& log;
    std::string name;
};

// Extensions hear each event in the order they were attached. The written hook fires even for
// capability 1, whose write was ignored and which still reads 0. The read hooks run before the
// value is taken, so register 8 answers 2 and register 12 answers 0x34.
TEST_F(SimCoreModelTest, ExtensionsGiveInternalRegistersAndFastCommandsTheirMeaning) {
    std::vector<std::string> calls;
    RecordingExtension pll(calls, "pll");
    RecordingExtension tdc(calls, "tdc");
    core.attach_extension(&pll);
    core.attach_extension(&tdc);
    feed({0x50, 2, 12, 0x34, 1, 9});  // a configuration register, a capability
    EXPECT_EQ(calls, (std::vector<std::string>{"pll written 12=52", "tdc written 12=52",
                                               "pll written 1=0", "tdc written 1=0"}));
    calls.clear();
    feed({0x80, 2, 8, 12});
    EXPECT_EQ(sink.replies.back(), (Bytes{2, 0x34}));  // each extension counted one read
    EXPECT_EQ(calls,
              (std::vector<std::string>{"pll read 8", "tdc read 8", "pll read 12", "tdc read 12"}));
    calls.clear();
    // Only the internal fast commands reach the extensions; the user fast command 3 produces no
    // call.
    feed({0x30, 1, 0x30, 12, 0x30, 10, 0x40, 3});
    EXPECT_TRUE(core.daq_enabled());  // the core still does its own part
    EXPECT_EQ(calls, (std::vector<std::string>{"pll fast 1", "tdc fast 1", "pll fast 12",
                                               "tdc fast 12", "pll fast 10", "tdc fast 10"}));
    calls.clear();
    feed({0x30, 6});  // the FPGA reset: registers back at power-on before the extensions hear
    EXPECT_EQ(calls, (std::vector<std::string>{"pll reset, 12=0", "tdc reset, 12=0"}));
}

// The fast-command log keeps only fast commands, each with its kind and code, while the request
// log keeps every request; clear_logs empties both.
TEST_F(SimCoreModelTest, FastCommandsAreLoggedInOrderUntilCleared) {
    feed({0x30, 6, 0x40, 2, 0x0F, 0x30, 11});
    const auto& fast = core.fast_command_log();
    ASSERT_EQ(fast.size(), 3u);
    EXPECT_TRUE(fast[0].internal);
    EXPECT_EQ(fast[0].code, 6);
    EXPECT_FALSE(fast[1].internal);
    EXPECT_EQ(fast[1].code, 2);
    EXPECT_EQ(fast[2].code, 11);
    EXPECT_EQ(log(), (std::vector<std::string>{"fast-internal 6", "fast-user 2", "counter",
                                               "fast-internal 11"}));
    core.clear_logs();
    EXPECT_TRUE(core.fast_command_log().empty());
    EXPECT_TRUE(core.request_log().empty());
}

}  // namespace
