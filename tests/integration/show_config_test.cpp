// show_config against kstx-sim: the configuration text as the emulated chip holds it, in the
// log or in a file, hexadecimal or decimal, and the raw SPI map with its loop-back word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// Returns the whole file, or an empty string when it cannot be opened.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads one raw bank word of chip 0 from the simulator. stoul throws if the reply is not a number.
unsigned bank(const SimDaemon& sim, unsigned addr) {
    return static_cast<unsigned>(std::stoul(sim.ctl("asic-bank 0 " + std::to_string(addr))));
}

TEST(ShowConfigTest, LogAndFileHoldTheSameTextInDefinitionOrder) {
    SimDaemon sim;
    sim.ctl("set-reg 0 user 3 0");
    RunResult logged = sim.kstx({"show_config", "-F", "-"});
    ASSERT_EQ(logged.status, 0) << logged.out;
    RunResult saved = sim.kstx({"show_config", "-o", "f.txt"});
    ASSERT_EQ(saved.status, 0) << saved.out;
    // When the text is written to a file, no messages go to the log.
    EXPECT_EQ(saved.out, "");
    const std::string text = read_text(sim.dir().file("f.txt"));
    // The log copy is the file text plus one trailing newline.
    EXPECT_EQ(logged.out, text + "\n");

    const Lines lines = lines_of(text);
    // 156 lines, of which exactly three are comment lines starting with '#'.
    ASSERT_EQ(lines.size(), 156u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind('#', 0) == 0; }),
              3);
    // Values as the chip holds them: Vanode[0] is bits 7-15 of bank 0, IthCh[5] bits 1-6 of 5.
    std::ostringstream vanode, ithch;
    vanode << "Vanode[0] = 0x" << std::hex << (bank(sim, 0) >> 7);
    ithch << "IthCh[5] = 0x" << std::hex << ((bank(sim, 5) >> 1) & 0x3F);
    EXPECT_EQ(lines[0], vanode.str());
    EXPECT_EQ(lines[21], ithch.str());
    // CFBBPF is the low four bits of bank 0x10, in lowercase hex without padding.
    EXPECT_EQ(
        lines[64], "CFBBPF = 0x" + [&] {
            std::ostringstream v;
            v << std::hex << (bank(sim, 0x10) & 0xF);
            return v.str();
        }());
    EXPECT_EQ(lines.back(), "AsicVersion = 0x2");
    // The FSM bit found at the start is back at the end.
    EXPECT_EQ(std::stoul(sim.ctl("reg 0 user 3")), 1u << 10);  // compat mux of board 002-01
}

TEST(ShowConfigTest, DecimalValuesLoadBackUnchanged) {
    SimDaemon sim;
    RunResult r = sim.kstx({"show_config", "-D", "-o", "dec.txt"});
    ASSERT_EQ(r.status, 0);
    const Lines lines = lines_of(read_text(sim.dir().file("dec.txt")));
    ASSERT_EQ(lines.size(), 156u);
    EXPECT_EQ(lines[0], "Vanode[0] = " + std::to_string(bank(sim, 0) >> 7));
    EXPECT_EQ(lines.back(), "AsicVersion = 2");
    // Loading the decimal file back with config must leave every bank word unchanged.
    const std::string before = sim.ctl("asic-banks 0");
    ASSERT_EQ(sim.kstx({"config", "-f", "dec.txt", "-c"}).status, 0);
    EXPECT_EQ(sim.ctl("asic-banks 0"), before);
}

TEST(ShowConfigTest, MapShowsEveryAddressAndTheLoopBackWord) {
    SimDaemon sim;
    struct Case {
        Lines extra;
        std::string loopback;
    };
    // The -w word keeps only its low four hex digits: 0x12345 is shown as 0x2345. Without -w, the
    // shown word is 0xcaca.
    for (const Case& c :
         {Case{{}, "0xcaca"}, Case{{"-w", "12345"}, "0x2345"}, Case{{"-w", "3fe0"}, "0x3fe0"}}) {
        Lines args = {"show_config", "-m", "-o", "ignored.txt"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = sim.kstx(args);
        ASSERT_EQ(r.status, 0) << r.out;
        const Lines messages = log_messages(r.out);
        ASSERT_EQ(messages.size(), 20u) << r.out;
        EXPECT_EQ(messages[1], "Dumping TARVO SPI address bit map...");
        EXPECT_EQ(messages[3], "SPI @\t  0\t  1\t  2\t  3\t  4\t  5\t  6\t  7");
        char row[16];
        // "0x20\t0x" plus four digits and a tab makes the 12 characters compared: the row's
        // address and its first bank word.
        std::snprintf(row, sizeof row, "0x20\t0x%04x\t", bank(sim, 0x20));
        EXPECT_EQ(messages[8].substr(0, 12), row);
        // The loop-back word is the last tab-separated field of the last message.
        EXPECT_EQ(messages[19].substr(messages[19].rfind('\t') + 1), c.loopback);
    }
}

TEST(ShowConfigTest, UnwritableFileOrBadLoopBackWordFail) {
    SimDaemon sim;
    struct Case {
        Lines args;
        std::string fatal;
    };
    for (const Case& c : {Case{{"show_config", "-o", "no/such/dir/f.txt"},
                               "Exception: Cannot write configuration file no/such/dir/f.txt"},
                          Case{{"show_config", "-m", "-w", "xyz"},
                               "Exception: Loop-back word 'xyz' is not hexadecimal"}}) {
        // Each failure exits with status 1 and logs exactly one fatal message.
        RunResult r = sim.kstx(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(log_messages(r.out, "F"), Lines{c.fatal});
    }
}

}  // namespace
