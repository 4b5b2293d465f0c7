// A board one program holds is reported as in use to every other, whether they reach it through
// the emulator client or through libftdi1 on the virtual USB bus; its interface B alone is never
// taken for a board.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "default_board_texts.h"
#include "harness.h"
#include "usb_bus_harness.h"

namespace {

using Lines = std::vector<std::string>;

// The message every other program gets about the held board: list_boards prints it as it is, while
// a failing command prints it after "Exception: ".
const std::string kInUse = "Board KX0001 is in use by another program";
const std::string kDaq40Description =
    "Device: EP3C5. Firmware: KSX_DAQ. Build: b118@2019/03/14 10:22:05. Version: 6fd8e6e9.";

// One command run by a second program while KX0001 is held, with its expected exit status and the
// exact messages log_messages returns for it.
struct Case {
    Lines args;
    int status;
    Lines messages;
};

// A daemon setup, given by the count passed to --boards, and the commands to try against it while
// KX0001 is held.
struct Holding {
    const char* name;
    std::string boards;
    std::vector<Case> cases;
};

TEST(BoardInUseTest, OtherProgramsAreToldTheBoardIsInUse) {
    const std::string more_than_one =
        "Exception: There's more than one board detected. Which board do you want to use?";
    // With one board, a bare version_firmware picks the only board and is refused as in use, and
    // KX0001B, a channel name, is not found as a board. With two boards, the bare command stops at
    // the more-than-one message instead of falling back to the free board, and KX0002 still
    // answers.
    const Holding setups[] = {
        {"one board",
         "1",
         {{{"list_boards"}, 0, {kInUse}},
          {{"version_firmware"}, 1, {"Exception: " + kInUse}},
          {{"version_firmware", "-b", "KX0001"}, 1, {"Exception: " + kInUse}},
          {{"version_firmware", "-b", "KX0001B"}, 1, {"Exception: Can't find board KX0001B"}}}},
        {"two boards",
         "2",
         {{{"list_boards"},
           0,
           {kTwoDefaultBoards[3], kTwoDefaultBoards[4], kTwoDefaultBoards[5], kInUse}},
          {{"version_firmware"}, 1, {more_than_one}},
          {{"version_firmware", "-b", "KX0001"}, 1, {"Exception: " + kInUse}},
          {{"version_firmware", "-b", "KX0002"}, 0, {kDaq40Description}}}},
    };
    for (const Holding& s : setups) {
        SCOPED_TRACE(s.name);
        SimDaemon sim({"--profile", "daq40", "--boards", s.boards});
        // The holder acquires on KX0001 with -e 1000000000, a count large enough to keep it busy
        // while every case runs.
        auto holder = sim.start_kstx({"acquire", "-b", "KX0001", "-w", "40", "40", "-e",
                                      "1000000000", "-s", "100000", "-o", "out.txt"},
                                     kDevel);
        // Waits for the holder's rate line, which ends in " err/Kevt)", so each case runs only
        // once the board is really held; ASSERT ends the test if that line never shows.
        ASSERT_TRUE(shows(*holder, " err/Kevt)"));
        for (const Case& c : s.cases) {
            // The last argument labels each case in failure output, for example "KX0001B".
            SCOPED_TRACE(c.args.back());
            const RunResult r = sim.kstx(c.args);
            EXPECT_EQ(r.status, c.status) << r.out;
            EXPECT_EQ(log_messages(r.out), c.messages);
        }
        // SIGINT ends the acquisition; 130 is 128 plus SIGINT's number 2, and the interrupted
        // holder must log no error or fatal message.
        holder->send_signal(SIGINT);
        const RunResult held = holder->finish();
        EXPECT_EQ(held.status, 130) << held.out;
        EXPECT_EQ(log_messages(held.out, "EF"), Lines{});

        // Once the holder has exited, the same board must answer again, which shows that the hold
        // was released.
        const RunResult freed = sim.kstx({"version_firmware", "-b", "KX0001"});
        EXPECT_EQ(freed.status, 0) << freed.out;
        EXPECT_EQ(log_messages(freed.out), Lines{kDaq40Description});
    }
}

// libftdi1 lists the held interface in full but cannot claim it. `config` without -c holds the
// board while it waits for Enter, which the script gives it through a FIFO.
TEST(BoardInUseTest, OnTheUsbBusTheHeldBoardIsInUseToo) {
    TempDir dir;
    // config holds the board and reads Enter from the FIFO. exec 3> opens the FIFO's write end so
    // that config's open can complete, and keeps it open. The loop polls holder.log every 0.1 s,
    // 600 times (about 60 s), and exits 9 if the prompt never comes. echo >&3 sends Enter, and
    // wait $! lets config release the board before the last version_firmware.
    const RunResult r = script_on_usb_bus({},
                                          "mkfifo enter\n"
                                          "\"$KSTX\" config < enter > holder.log 2>&1 &\n"
                                          "exec 3> enter\n"
                                          "i=0\n"
                                          "until grep -q 'Press \\[ENTER\\]' holder.log; do\n"
                                          "  i=$((i + 1)); [ $i -gt 600 ] && exit 9; sleep 0.1\n"
                                          "done\n"
                                          "\"$KSTX\" list_boards\n"
                                          "\"$KSTX\" version_firmware\n"
                                          "echo \"status $?\"\n"
                                          "echo >&3\n"
                                          "wait $!\n"
                                          "\"$KSTX\" version_firmware\n",
                                          dir);
    // Status 0 means the poll loop did not time out and the final version_firmware, run after the
    // hold ended, succeeded.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // In order: list_boards' in-use line, the held version_firmware's exception, and the freed
    // board's description.
    EXPECT_EQ(log_messages(r.out),
              (Lines{kInUse, "Exception: " + kInUse, kDefaultFirmwareDescription}));
    const Lines lines = lines_of(r.out);
    // The script echoes version_firmware's own exit code, so "status 1" proves it failed while the
    // board was held.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "status 1"), lines.end()) << r.out;
    EXPECT_EQ(log_messages(read_file(dir.file("holder.log")), "EF"), Lines{});
}

}  // namespace
