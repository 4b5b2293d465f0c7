// Commands whose data goes to standard output ("-o -"): standard output carries the data alone,
// byte for byte, and the console log, errors included, goes to standard error.
#include <gtest/gtest.h>

#include <algorithm>

#include "daq_truth.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

TEST(StandardOutputTest, RawAcquireWritesTheStreamAloneAndLogsOnStandardError) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    const RunResult r = sim.kstx({"raw_acquire", "-s", "4096", "-o", "-"}, kDevel);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 4096u);
    EXPECT_TRUE(r.out == truth_stream(4096, 239));
    EXPECT_EQ(log_messages(r.err),
              (Lines{"About to read 4096 bytes through 1 workers and packet size 2048 with checks "
                     "every 3824 frames",
                     "Writing data to stdout"}));
}

TEST(StandardOutputTest, AcquireWritesOnlyBatchLines) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    const RunResult r = sim.kstx({"acquire", "-w", "40", "40", "-e", "1000", "-o", "-"}, kDevel);
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines batches = lines_of(r.out);
    ASSERT_FALSE(batches.empty());
    // Checked character by character: std::regex on lines of thousands of values takes minutes
    // in the sanitizer build.
    const auto is_batch = [](const std::string& l) {
        return l.size() > 2 && (l[0] == '0' || l[0] == '1') && l[1] == ',' &&
               l.find_first_not_of("0123456789,", 2) == std::string::npos && l.back() != ',';
    };
    for (const std::string& line : batches) ASSERT_TRUE(is_batch(line)) << line.substr(0, 80);
    const auto writer0 = std::find_if(batches.begin(), batches.end(),
                                      [](const std::string& l) { return l.starts_with("0,"); });
    ASSERT_NE(writer0, batches.end());
    EXPECT_TRUE(writer0->starts_with("0," + std::to_string(truth_value(0, 0)) + ","))
        << writer0->substr(0, 80);
    const Lines log = log_messages(r.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "About to read 1000 events");
}

// A failing run writes no data: its error is on standard error, standard output stays empty.
TEST(StandardOutputTest, ErrorsGoToStandardErrorToo) {
    SimDaemon sim({"--profile", "daq40"});
    const RunResult r = sim.kstx({"raw_acquire", "-s", "4096", "-o", "-", "-m", "hex"}, kDevel);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(log_messages(r.err, "EF"), Lines{"Exception: Invalid output modehex"});
}

// A reader that stops reading (`| head`) ends the run as a failed write does: the board is
// stopped, the reason is reported, and the status says the data did not all arrive.
TEST(StandardOutputTest, ClosedPipeEndsTheRunThroughItsCleanStop) {
    for (const std::vector<std::string>& command : {
             std::vector<std::string>{"acquire", "-w", "40", "40", "-e", "1000000000"},
             {"raw_acquire", "-s", "1073741824"},
         }) {
        SCOPED_TRACE(command[0]);
        SimDaemon sim({"--profile", "daq40", "--seed", "1"});
        std::vector<std::string> args = {
            "-c", "\"$0\" \"$@\" | head -c 100000 >/dev/null; exit ${PIPESTATUS[0]}", KSTX_BIN};
        args.insert(args.end(), command.begin(), command.end());
        args.insert(args.end(), {"-o", "-"});
        const RunResult r = run_program("/bin/bash", args, sim.dir().path(),
                                        {{"KSTX_SIM", sim.socket()}, {"KSTX_DEVEL", ""}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(log_messages(r.err, "EF"), Lines{"Exception: Cannot write stdout: Broken pipe"});
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
    }
}

}  // namespace
