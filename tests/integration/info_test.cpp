// info against kstx-sim: the board block, the ASIC version read from the chip and the trigger
// help, with and without a TDC in the firmware.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

TEST(InfoTest, ShowsBoardAsicVersionAndTriggerHelp) {
    SimDaemon sim;
    // Clearing the log makes asic-transfers report only the transfers of this run.
    sim.ctl("clear-log 0");
    RunResult r = sim.kstx({"info"});
    ASSERT_EQ(r.status, 0);
    const Lines m = log_messages(r.out);
    // 15 board lines ending with the empty m[14], 2 ASIC version lines at m[15] and m[16], and 37
    // trigger help lines from m[17] to the end.
    ASSERT_EQ(m.size(), 15u + 2u + 37u) << r.out;
    EXPECT_EQ(m[0], "VELK Board Specifications:");
    EXPECT_EQ(m[2], "     - Serial Number : KX0001");
    EXPECT_EQ(m[6], "     - Firmware ID : KSX_TDC_DAQ_CRT");
    EXPECT_EQ(m[12], "     - TDC         : Yes");
    EXPECT_EQ(m[13], "     -  #Channels  : 4");
    EXPECT_EQ(m[14], "");
    EXPECT_EQ(m[15], "Kestrelix ASIC Version: v2");
    EXPECT_EQ(m[17], "Kestrelix Trigger Options:");
    EXPECT_EQ(m[38], "");
    EXPECT_EQ(
        m.back(),
        "     3) Writes previous configuration with the new parameters provided by the user.");
    // The version comes from the chip: one read of every bank.
    EXPECT_EQ(lines_of(sim.ctl("asic-transfers 0")), Lines{"read 39"});
    // info must leave the board's clock off when it ends.
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

TEST(InfoTest, FirmwareWithoutTdcHasNoChannelLine) {
    SimDaemon sim({"--profile", "no_tdc"});
    RunResult r = sim.kstx({"info"});
    ASSERT_EQ(r.status, 0);
    const Lines m = log_messages(r.out);
    EXPECT_NE(std::find(m.begin(), m.end(), "     - TDC         : No"), m.end());
    EXPECT_EQ(
        std::find_if(m.begin(), m.end(),
                     [](const std::string& l) { return l.find("#Channels") != std::string::npos; }),
        m.end());
}

TEST(InfoTest, QuietLogLevelStillReadsTheChipAndHelpHasOnlyGenericOptions) {
    SimDaemon sim;
    sim.ctl("clear-log 0");
    RunResult quiet = sim.kstx({"info", "--loglevel", "warning"});
    EXPECT_EQ(quiet.status, 0);
    // At warning level every Info line is dropped, so standard output is empty even though the
    // chip is still read.
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(lines_of(sim.ctl("asic-transfers 0")), Lines{"read 39"});

    RunResult help = sim.kstx({"info", "--help"});
    // Printing help counts as an exit with status 1.
    EXPECT_EQ(help.status, 1);
    EXPECT_NE(help.out.find("Generic options:"), std::string::npos);
    const size_t generic = help.out.find("Generic options:");
    // ASSERT because the next check adds to generic, which would be meaningless for npos.
    ASSERT_NE(generic, std::string::npos);
    // No second "options:" heading after the generic one means help lists no command-specific
    // options.
    EXPECT_EQ(help.out.find("options:", generic + std::string("Generic options:").size()),
              std::string::npos);
}

}  // namespace
