// The control commands of the emulated PLL and TDC: the truth they print, the faults they put
// on the board as the host sees them, and what they refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim_control_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SimTdcControlTest : public SimControlFixture {
  protected:
    // Three boards: KX0001 on default, KX0002 on no_tdc and KX0003 on tdc_conservative, with seed
    // 3.
    SimTdcControlTest() : SimControlFixture({"default", "no_tdc", "tdc_conservative"}, 3) {}

    ksim::FtInterface& a() { return emulator.boards()[0]->interface_a(); }
    // Same setup as in the control tests, but ASSERT stops the test at the first failure; session
    // keeps the handle for the helpers below.
    void open_a() {
        ASSERT_EQ(a().open(session), ksim::kFtOk);
        ASSERT_EQ(a().set_bit_mode(session, 0xFF, ksim::kModeSyncFifo), ksim::kFtOk);
        ASSERT_EQ(a().set_timeouts(session, 20, 20), ksim::kFtOk);
    }
    void send(const Bytes& bytes) {
        uint32_t accepted = 0;
        ASSERT_EQ(a().write(session, bytes, accepted), ksim::kFtOk);
        // Every byte must be taken in one write, or the commands would be split across calls.
        ASSERT_EQ(accepted, bytes.size());
    }
    // An internal register read, 0x80 with one address and one reply byte; an empty reply gives 0,
    // so a missing reply fails the caller's value check instead of the indexing.
    uint8_t read_register(uint8_t addr) {
        send({0x80, 1, addr});
        Bytes reply;
        EXPECT_EQ(a().read(session, 1, reply, nullptr), ksim::kFtOk);
        return reply.empty() ? 0 : reply[0];
    }
    // getline yields no trailing empty piece, so an empty text gives no parts and a final newline
    // adds none.
    static std::vector<std::string> split(const std::string& text, char by) {
        std::vector<std::string> parts;
        std::istringstream in(text);
        for (std::string part; std::getline(in, part, by);) parts.push_back(part);
        return parts;
    }

    uint64_t session = 0;
};

TEST_F(SimTdcControlTest, BinsListEveryCodesWidthAtThePresentPeriod) {
    struct Case {
        const char* command;
        size_t codes;
        double period_ps;
    };
    // At power-on the PLL's counters are bypassed: 60 MHz, whether or not it runs.
    for (const Case& c :
         {Case{"tdc-bins 0 1 rise", 256, 1e6 / 60}, Case{"tdc-bins KX0003 3 fall", 64, 1e6 / 60},
          Case{"tdc-bins 0 1 rise 200", 256, 5000}}) {
        SCOPED_TRACE(c.command);
        const std::vector<std::string> lines = split(ok(c.command), '\n');
        ASSERT_EQ(lines.size(), c.codes);
        double sum = 0;
        for (size_t k = 0; k < lines.size(); ++k) {
            // Each line holds the code's index, a space, and its width with six decimals.
            ASSERT_TRUE(
                std::regex_match(lines[k], std::regex(std::to_string(k) + " \\d+\\.\\d{6}")))
                << lines[k];
            sum += std::stod(lines[k].substr(lines[k].find(' ') + 1));
        }
        // The widths of all codes add up to one sampling period, within a thousandth of a
        // picosecond.
        EXPECT_NEAR(sum, c.period_ps, 1e-3);
    }
    // The rising and falling edges of a channel have different bins.
    EXPECT_NE(ok("tdc-bins 0 1 rise"), ok("tdc-bins 0 1 fall"));
}

TEST_F(SimTdcControlTest, PllShowsItsStateAndTheClockFaults) {
    const std::string power_on =
        "m 1\nn 1\noutput-mhz 60.000000\nlocked 0\nactive-clock internal\nswitch internal\n"
        "enabled 0\nexternal-clock dead\nphase-steps 0\nunlock-fault off\nclock-monitor off\n"
        "external-mhz 0.000000";
    EXPECT_EQ(ok("tdc-pll 0"), power_on);
    open_a();
    // Register 8 reads 0x02 while the external clock is dead; with both clocks running it reads
    // 0x00, and lock gives 0x04.
    EXPECT_EQ(read_register(8), 0x02);  // the external clock does not run

    EXPECT_EQ(ok("ext-clock 0 alive"), "ok");
    EXPECT_EQ(ok("pll-unlock 0 on"), "ok");
    // M = 10, N = 3 through the cache, reconfigured, enabled.
    for (const auto& [type, high, low] : {std::tuple{1, 5, 5}, std::tuple{0, 2, 1}}) {
        // Parameters 0 (high), 1 (low) and 4 of each counter are written: the selector param << 5
        // | type << 1 goes to register 12, the value to 13, and then comes fast command 1. M of
        // type 1 is 5 + 5 = 10 and N of type 0 is 2 + 1 = 3, so 60 MHz becomes 60 * 10 / 3 = 200
        // MHz.
        send({0x50, 2, 12, static_cast<uint8_t>(0 << 5 | type << 1), 13, static_cast<uint8_t>(high),
              0x30, 1});
        send({0x50, 2, 12, static_cast<uint8_t>(1 << 5 | type << 1), 13, static_cast<uint8_t>(low),
              0x30, 1});
        send({0x50, 2, 12, static_cast<uint8_t>(4 << 5 | type << 1), 13, 0, 0x30, 1});
    }
    send({0x30, 2, 0x50, 1, 14, 0x02});
    EXPECT_EQ(read_register(8), 0x00);  // both clocks run, no lock while the fault holds
    EXPECT_EQ(ok("tdc-pll 0"),
              "m 10\nn 3\noutput-mhz 200.000000\nlocked 0\nactive-clock internal\n"
              "switch internal\nenabled 1\nexternal-clock alive\nphase-steps 0\n"
              "unlock-fault on\nclock-monitor off\nexternal-mhz 60.000000");
    EXPECT_EQ(ok("pll-unlock 0 off"), "ok");
    // Locking takes emulated time, so register 8 is polled up to 100 times, 1 ms apart.
    for (int i = 0; i < 100 && read_register(8) != 0x04; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(read_register(8), 0x04);
    EXPECT_EQ(split(ok("tdc-pll 0"), '\n')[3], "locked 1");
}

TEST_F(SimTdcControlTest, HitsShowTheTruthOfWhatWasSent) {
    // No hits are listed before the TDC runs.
    EXPECT_EQ(ok("tdc-hits 0 5"), "");
    open_a();
    // 200 MHz, channel 0 on, no width or rate limit, DAQ on.
    send({0x50, 2, 12, 0 << 5 | 1 << 1, 13, 5, 0x30, 1,
          0x50, 2, 12, 1 << 5 | 1 << 1, 13, 5, 0x30, 1,
          0x50, 2, 12, 4 << 5 | 1 << 1, 13, 0, 0x30, 1});
    send(
        {0x50, 2, 12, 0 << 5 | 0 << 1, 13, 2, 0x30, 1, 0x50, 2, 12, 1 << 5 | 0 << 1, 13, 1, 0x30, 1,
         0x50, 2, 12, 4 << 5 | 0 << 1, 13, 0, 0x30, 1, 0x30, 2});
    send({0x50, 5, 14, 0x02, 15, 0x01, 11, 0, 10, 0, 9, 255, 0x30, 10});
    std::vector<std::string> lines;
    // Drains interface A between checks, up to 200 times, until three hits are listed; each read
    // waits at most the 20 ms timeout.
    for (int i = 0; i < 200 && lines.size() < 3; ++i) {
        Bytes data;
        ASSERT_EQ(a().read(session, 4096, data, nullptr), ksim::kFtOk);
        lines = split(ok("tdc-hits 0 3"), '\n');
    }
    ASSERT_EQ(lines.size(), 3u);
    // Paging: the one before the newest two is the oldest of the last three.
    const std::vector<std::string> page = split(ok("tdc-hits 0 1 2"), '\n');
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0], lines[0]);
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = split(line, '\t');
        // Seven tab-separated fields per hit.
        ASSERT_EQ(fields.size(), 7u) << line;
        EXPECT_EQ(fields[0], "0");
        EXPECT_EQ(fields[4], "single");  // no cable, no shared source
        EXPECT_EQ(fields[6], "0.000");
        // The source's time less the rise: the coarse counter's origin, the PLL's lock.
        EXPECT_GE(std::stod(fields[5]) - std::stod(fields[1]), 50e6 - 1e-3);
        EXPECT_GT(std::stod(fields[1]), 0);
        // fields[2] must lie between 2000 and 40000.
        EXPECT_GE(std::stod(fields[2]), 2000);
        EXPECT_LE(std::stod(fields[2]), 40000);
        // fields[3] must be sixteen lowercase hex digits.
        EXPECT_TRUE(std::regex_match(fields[3], std::regex("0x[0-9a-f]{16}"))) << fields[3];
    }
    // Hits are listed oldest first.
    EXPECT_LT(std::stod(split(lines[0], '\t')[1]), std::stod(split(lines[2], '\t')[1]));
}

TEST_F(SimTdcControlTest, ReadoutErrorsAndCoarseResetPulsesReachTheRegisters) {
    open_a();
    // Counts are kept per channel: channel 3 gets 9 and channel 2 gets 1.
    EXPECT_EQ(ok("tdc-readout-errors 0 3 9"), "ok");
    EXPECT_EQ(ok("tdc-readout-errors 0 2 1"), "ok");
    EXPECT_EQ(read_register(19), 0x00);  // channels 0 and 1
    // Register 20 packs channels 2 and 3 with channel 3 in the high nibble: 9 << 4 | 1 = 0x91.
    EXPECT_EQ(read_register(20), 0x91);
    EXPECT_EQ(ok("tdc-coarse-rst 0"), "ok");
    // A coarse reset adds 0x20 to the 0x02 of the dead external clock; the second one brings
    // register 8 back to 0x02.
    EXPECT_EQ(read_register(8), 0x22);
    EXPECT_EQ(ok("tdc-coarse-rst 0"), "ok");
    EXPECT_EQ(read_register(8), 0x02);
}

TEST_F(SimTdcControlTest, BinsNeedAnOutputClock) {
    open_a();
    // The M counter neither bypassed nor counting: no output.
    send({0x50, 2, 12, 4 << 5 | 1 << 1, 13, 0, 0x30, 1, 0x30, 2});
    const ksim::ControlAnswer a = run("tdc-bins 0 0 rise");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "the PLL has no output, so there is no sampling period");
    // The truth at a given frequency needs no output.
    EXPECT_EQ(split(ok("tdc-bins 0 0 rise 150"), '\n').size(), 256u);
}

TEST_F(SimTdcControlTest, BadTdcCommandsAreRefusedWithTheReason) {
    // The limits shown are channels 0 to 3, edges rise and fall, no negative or overflowing
    // frequency, counts up to 131072, older up to 262144, and readout-error counts up to 15.
    const std::pair<const char*, const char*> refusals[] = {
        {"tdc-pll 1", "board '1' has no TDC"},
        {"tdc-hits KX0002 1", "board 'KX0002' has no TDC"},
        {"tdc-bins 0 4 rise", "channel 4 is above 3"},
        {"tdc-bins 0 0 up", "'up' is neither 'fall' nor 'rise'"},
        {"tdc-bins 0 0", "usage: tdc-bins <board> <channel> rise|fall [<MHz>]"},
        {"tdc-bins 0 0 rise -5", "'-5' is not a frequency in MHz"},
        {"tdc-bins 0 0 rise 1e400", "'1e400' is not a frequency in MHz"},
        {"tdc-hits 0 x", "count 'x' is not a number"},
        {"tdc-hits 0 300000", "count 300000 is above 131072"},
        {"tdc-hits 0 1 300000", "older 300000 is above 262144"},
        {"pll-unlock 0 maybe", "'maybe' is neither 'on' nor 'off'"},
        {"ext-clock 0 zombie", "'zombie' is neither 'alive' nor 'dead'"},
        {"tdc-readout-errors 0 0 16", "count 16 is above 15"},
        {"tdc-readout-errors 0 9 1", "channel 9 is above 3"},
        {"tdc-coarse-rst 7", "no board '7' (give an index from 0 or a serial)"},
    };
    for (const auto& [command, message] : refusals) {
        const ksim::ControlAnswer answer = run(command);
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.text, message) << command;
    }
    // Index 9 of the listing is the unlock-fault line, still off after the refused pll-unlock.
    EXPECT_EQ(split(ok("tdc-pll 0"), '\n')[9], "unlock-fault off");  // nothing changed
}

}  // namespace
