// Board discovery, selection and the maintenance commands against a running kstx-sim.
#include <gtest/gtest.h>

#include <algorithm>

#include "default_board_texts.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

TEST(BoardsTest, ListBoardsShowsEveryBoardWithItsChannels) {
    // With two boards, each board line is followed by its channel lines, and the whole list must
    // equal kTwoDefaultBoards.
    SimDaemon sim({"--boards", "2"});
    RunResult r = sim.kstx({"list_boards"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_messages(r.out), kTwoDefaultBoards);
}

TEST(BoardsTest, DiscoveryOrdersChannelsByLocIdAndSkipsOtherFtdiDevices) {
    // One profile presents channel B before A and another adds an unrelated FTDI device; the
    // output must still match the plain two-board listing line for line.
    SimDaemon sim({"--profile", "b_before_a", "--profile", "extra_ftdi"});
    RunResult r = sim.kstx({"list_boards"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_messages(r.out), kTwoDefaultBoards);
}

TEST(BoardsTest, BoardSelectionMessages) {
    SimDaemon sim({"--boards", "2"});
    struct Case {
        Lines args;
        int status;
        // An empty fatal marks a success case, whose only message is the firmware description.
        std::string fatal;  // empty: success
    };
    // A bare command with two boards refuses to choose; KX0001A names a channel, not a board;
    // KX0003 does not exist; only KX0002 succeeds.
    const Case cases[] = {
        {{"version_firmware"},
         1,
         "Exception: There's more than one board detected. Which board do you want to use?"},
        {{"version_firmware", "--board", "KX0001A"}, 1, "Exception: Can't find board KX0001A"},
        {{"version_firmware", "-b", "KX0003"}, 1, "Exception: Can't find board KX0003"},
        {{"version_firmware", "-b", "KX0002"}, 0, ""},
    };
    for (const Case& c : cases) {
        RunResult r = sim.kstx(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.fatal.empty()) {
            EXPECT_EQ(log_messages(r.out), Lines{kDefaultFirmwareDescription});
        } else {
            EXPECT_EQ(log_messages(r.out), Lines{c.fatal});
        }
    }
}

TEST(BoardsTest, VersionFirmwareReadsTheDescriptionStringsAndStopsTheClock) {
    SimDaemon sim;
    RunResult r = sim.kstx({"version_firmware"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_messages(r.out), Lines{kDefaultFirmwareDescription});
    // The daemon reports board 0's FTDI clock; "off" after a successful run shows that
    // version_firmware stopped it.
    EXPECT_EQ(sim.ctl("clock 0"), "off\n");

    // A separate daemon with the old_firmware profile checks that the description is built from
    // that board's own strings.
    RunResult old = SimDaemon({"--profile", "old_firmware"}).kstx({"version_firmware"});
    EXPECT_EQ(log_messages(old.out),
              Lines{"Device: EP3C5. Firmware: KSX_TDC_DAQ_CRT. Build: b118@2017/06/12 16:40:11. "
                    "Version: 3c1d9a07."});
}

TEST(BoardsTest, DataBusSelfTestPassesOnAHealthyBoard) {
    SimDaemon sim;
    // -u runs the data-bus self test, -l debug lets its DEBUG summary through, and -F "%level
    // %msg" starts each line with its level, so the exact lines can be matched.
    RunResult r = sim.kstx({"version_firmware", "-u", "-l", "debug", "-F", "%level %msg"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DEBUG  - No errors! :-)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INFO " + kDefaultFirmwareDescription), std::string::npos);
}

TEST(BoardsTest, DataBusSelfTestReportsAStuckLineAndAborts) {
    SimDaemon sim;
    // Injects a stuck-bit fault on board 0; the table below expects errors on USB_D[0] and none on
    // the other seven lines.
    sim.ctl("fault 0 stuck-bit 0 0");
    RunResult r = sim.kstx({"version_firmware", "-u", "-F", "%level %msg"});
    EXPECT_EQ(r.status, 1);
    Lines lines = lines_of(r.out);
    auto table = std::find(lines.begin(), lines.end(), "ERROR #Errors per bit:");
    ASSERT_NE(table, lines.end()) << r.out;
    // The header, eight per-bit lines and the FATAL line make ten lines, all needed before
    // table[9] is read.
    ASSERT_GE(lines.end() - table, 10);
    // 128 errors shown as 50% means the self test made 256 checks per line.
    EXPECT_EQ(table[1], "ERROR  - USB_D[0]: 128 (50%)");
    for (int b = 1; b < 8; ++b) {
        EXPECT_EQ(table[1 + b], "ERROR  - USB_D[" + std::to_string(b) + "]: 0 (0%)");
    }
    EXPECT_EQ(table[9], "FATAL Exception: USB connectivity is broken. Please, contact us.");
    // No "Device: " text appears because the command aborted before reading the description.
    EXPECT_EQ(r.out.find("Device: "), std::string::npos);
    // The command failed, so the clock stays as the command left it.
    EXPECT_EQ(sim.ctl("clock 0"), "on\n");
}

TEST(BoardsTest, ResetAllSendsTheFiveResetsInTableOrderAfterADaqStop) {
    SimDaemon sim;
    RunResult r = sim.kstx({"reset", "--all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_messages(r.out),
              (Lines{
                  "The following board sub-modules (in the same order as they appear) have been "
                  "RESET:",
                  " - FPGA (all)",
                  " - FPGA Blocks",
                  " - VELK IP Core",
                  " - VELK IP Core configuration registers",
                  " - FTDI USB chip",
              }));
    // Each reset run here begins with two "internal 11" commands. The other tests tie 6 to FPGA
    // (all), 7 to VELK IP Core and 9 to FTDI USB chip, so the five that follow come in the order
    // the log lists.
    EXPECT_EQ(
        sim.ctl("fastcmds 0"),
        "internal 11\ninternal 11\ninternal 6\ninternal 8\ninternal 7\ninternal 5\ninternal 9\n");
}

TEST(BoardsTest, ResetOrderIgnoresTheOrderOfOptionsAndBMeansBoard) {
    SimDaemon sim({"--boards", "2"});
    // -u comes before -f here, yet FPGA (all) is still reset first; -b selects KX0002, and KX0001
    // must get no command at all.
    RunResult r = sim.kstx({"reset", "-u", "-f", "-b", "KX0002"});
    EXPECT_EQ(r.status, 0) << r.out;
    Lines messages = log_messages(r.out);
    // A header line plus the two selected modules.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], " - FPGA (all)");
    EXPECT_EQ(messages[2], " - FTDI USB chip");
    EXPECT_EQ(sim.ctl("fastcmds KX0002"), "internal 11\ninternal 11\ninternal 6\ninternal 9\n");
    EXPECT_EQ(sim.ctl("fastcmds KX0001"), "");
}

TEST(BoardsTest, ResetWithoutSelectionIsRejectedBeforeTouchingTheBoard) {
    SimDaemon sim;
    // --velk_ip=false selects nothing, so it is refused just like a bare reset.
    for (const Lines& args : {Lines{"reset"}, Lines{"reset", "--velk_ip=false"}}) {
        RunResult r = sim.kstx(args, {}, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(log_messages(r.out), (Lines{
                                           "You MUST select, at least, one reset",
                                           " -i : VELK IP Core",
                                           " -c : VELK IP Core configuration registers",
                                           " --fpga_blks : FPGA Blocks",
                                           " -f : FPGA (all)",
                                           " -u : FTDI USB chip",
                                           " -a : All",
                                           "Exception: Aborting...",
                                       }));
    }
    // An empty request list for board 0 shows that both refusals came before the board was
    // touched.
    EXPECT_EQ(sim.ctl("requests 0"), "");
}

TEST(BoardsTest, AWithheldStringReplyEndsTheCommandAfterTheChannelRetries) {
    SimDaemon sim;
    // Board 0 withholds its string replies; the client retries reading the channel and then fails
    // with the retries exception.
    sim.ctl("fault 0 mute 1");
    RunResult r = sim.kstx({"version_firmware"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_messages(r.out), Lines{"Exception: Exceeded read retries to ftdi"});
}

TEST(BoardsTest, PartlyAcceptedWritesAreCompleted) {
    SimDaemon sim;
    // Board 0 accepts writes only in part; reset -i must still deliver its whole fast-command
    // sequence, in order.
    sim.ctl("fault 0 partial-write 1 3");
    RunResult r = sim.kstx({"reset", "-i"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sim.ctl("fastcmds 0"), "internal 11\ninternal 11\ninternal 7\n");
}

TEST(BoardsTest, AnUnpluggedBoardIsNotFound) {
    SimDaemon sim({"--boards", "2"});
    // Once unplugged, KX0001 can no longer be selected, and list_boards shows KX0002 alone with
    // its two channels.
    sim.ctl("unplug KX0001");
    RunResult r = sim.kstx({"version_firmware", "-b", "KX0001"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_messages(r.out), Lines{"Exception: Can't find board KX0001"});
    RunResult list = sim.kstx({"list_boards"});
    EXPECT_EQ(log_messages(list.out), (Lines{"Board KX0002 : B-KSX-T-002-01 ", "  Channel: KX0002A",
                                             "  Channel: KX0002B"}));
}

}  // namespace
