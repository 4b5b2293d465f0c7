// The development commands injection and mux64 against kstx-sim: their tables and the FPGA
// registers they set.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;
// The same map as kDevel: an empty KSTX_DEVEL value still defines the variable and registers
// injection and mux64.
const std::map<std::string, std::string> devel = {{"KSTX_DEVEL", ""}};

// std::stoul reads the ctl reply as a decimal number and throws when the reply is not a number.
unsigned user_register(const SimDaemon& sim, unsigned addr) {
    return static_cast<unsigned>(std::stoul(sim.ctl("reg 0 user " + std::to_string(addr))));
}

TEST(InjectionTest, ListedChannelsAreOnAndNoListClearsThemAll) {
    SimDaemon sim;
    RunResult on = sim.kstx({"injection", "-i", "0", "15"}, devel);
    ASSERT_EQ(on.status, 0) << on.out;
    Lines expected = {"Injection status:"};
    for (int ch = 0; ch < 16; ++ch) {
        char line[32];
        // %2d pads channel numbers to two places (" 0"), and "ON " is padded to the width of
        // "OFF".
        std::snprintf(line, sizeof line, "  - CH[%2d]: %s", ch,
                      ch == 0 || ch == 15 ? "ON " : "OFF");
        expected.push_back(line);
    }
    EXPECT_EQ(log_messages(on.out), expected);
    // Channels 0 and 15 set bits 0 and 15: 0x0001 | 0x8000 = 0x8001.
    EXPECT_EQ(user_register(sim, 1), 0x8001u);

    RunResult off = sim.kstx({"injection"}, devel);
    ASSERT_EQ(off.status, 0);
    const Lines m = log_messages(off.out);
    ASSERT_EQ(m.size(), 17u);
    EXPECT_EQ(m[1], "  - CH[ 0]: OFF");
    EXPECT_EQ(m[16], "  - CH[15]: OFF");
    EXPECT_EQ(user_register(sim, 1), 0u);

    // 16 is one past the last channel, 0-15.
    RunResult bad = sim.kstx({"injection", "-i", "16"}, devel);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(log_messages(bad.out, "F"),
              Lines{"Exception: Wrong injection channel (16). Channels: 0-15"});
}

TEST(InjectionTest, Mux64PrintsThePixelEachInputSeesAndSetsTheMultiplexers) {
    SimDaemon sim;
    // The upper byte is preset so the results below show mux64 changing only the low byte.
    sim.ctl("set-reg 0 user 6 0xAB00");
    RunResult r = sim.kstx({"mux64", "-g", "0", "1", "2", "3"}, devel);
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines m = log_messages(r.out);
    ASSERT_EQ(m.size(), 17u);
    EXPECT_EQ(m[0], "Selected 64:16 mapping:");
    EXPECT_EQ(m[1], " - IN[ 0] = C7 (MUX[2]=2)");
    EXPECT_EQ(m[3], " - IN[ 2] = E6 (MUX[3]=3)");
    EXPECT_EQ(m[9], " - IN[ 8] = A2 (MUX[0]=0)");
    EXPECT_EQ(m[11], " - IN[10] = H4 (MUX[1]=1)");
    // Two bits per multiplexer with MUX[0] lowest: 0 | 1<<2 | 2<<4 | 3<<6 = 0xE4, under the
    // preserved 0xAB.
    EXPECT_EQ(user_register(sim, 6), 0xABE4u);

    RunResult all = sim.kstx({"mux64", "-a", "0"}, devel);
    ASSERT_EQ(all.status, 0);
    const Lines a = log_messages(all.out);
    EXPECT_EQ(a[1], " - IN[ 0] = A8 (MUX[2]=0)");
    EXPECT_EQ(a[9], " - IN[ 8] = A2 (MUX[0]=0)");
    EXPECT_EQ(a[16], " - IN[15] = G1 (MUX[1]=0)");
    // -a 0 sets all four fields to 0, leaving just the preserved 0xAB00.
    EXPECT_EQ(user_register(sim, 6), 0xAB00u);

    RunResult both = sim.kstx({"mux64", "-g", "1", "1", "1", "1", "-a", "2"}, devel);
    ASSERT_EQ(both.status, 0);
    EXPECT_EQ(log_messages(both.out, "W"),
              Lines{"Incompatible options ('-g', '-a'). '-a' option will be ignored..."});
    // -g wins over -a: four fields of 1 give 0b01010101 = 0x55.
    EXPECT_EQ(user_register(sim, 6), 0xAB55u);
}

TEST(InjectionTest, Mux64RejectsBadValuesBeforeTouchingTheBoard) {
    SimDaemon sim;
    struct Case {
        Lines args;
        Lines errors;  // Error and Fatal lines
    };
    const std::string wrong = "Exception: Wrong multiplexer values [0, 3]. Aborting...";
    const Case cases[] = {
        {{"-g", "0", "1", "2"},
         {"Exception: Wrong number of arguments (should be 4) in '-g' option."}},
        {{"-g", "0", "1", "2", "4"}, {"Mux value #3 is incorrect.", wrong}},
        {{"-g", "1", "1", "1", "1", "-a", "5"}, {"Mux value 5 is incorrect.", wrong}},
        {{"-a", "4"}, {"Mux value 4 is incorrect.", wrong}},
        {{"-a", "-1"},
         {"Exception: Mux value not set. Select either '-g' or '-a' option to configure it."}},
        {{}, {"Exception: Mux value not set. Select either '-g' or '-a' option to configure it."}},
    };
    sim.ctl("clear-log 0");
    for (const Case& c : cases) {
        Lines args = {"mux64"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = sim.kstx(args, devel);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(log_messages(r.out, "EF"), c.errors);
    }
    // An empty reply after all six runs shows that none of them sent the board a request.
    EXPECT_EQ(sim.ctl("requests 0"), "");
}

}  // namespace
