// A board left streaming by an acquisition that never ran its clean-up (the program was
// killed): the next command stops the DAQ and drops the stream's tail before its first request,
// so it reads true replies and writes nothing wrong to the board.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

const std::vector<std::string> kDaqBoard = {"--profile", "daq40", "--seed", "1"};

// Starts an acquisition and kills it with SIGKILL once it streams: the board's DAQ stays on.
void kill_acquisition_midway(const SimDaemon& sim) {
    auto run = sim.start_kstx(
        {"acquire", "-w", "40", "40", "-e", "1000000000", "-s", "100000", "-o", "out.txt"}, kDevel);
    ASSERT_TRUE(shows(*run, " err/Kevt)"));
    run->send_signal(SIGKILL);
    EXPECT_EQ(run->finish().status, 128 + SIGKILL);
    ASSERT_EQ(sim.ctl("daq 0").rfind("on ", 0), 0u) << "the DAQ was not left on";
}

// The one warning of a command that found the board streaming.
void expect_stream_discarded(const RunResult& r) {
    const Lines warnings = log_messages(r.out, "W");
    ASSERT_EQ(warnings.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(warnings[0], std::regex("Board KX0001 was still streaming: "
                                                         "[1-9][0-9]* bytes discarded")))
        << warnings[0];
}

TEST(LeftoverAcquisitionTest, VersionFirmwarePrintsTheTrueDescription) {
    SimDaemon sim(kDaqBoard);
    const RunResult truth = sim.kstx({"version_firmware"});
    ASSERT_EQ(truth.status, 0) << truth.out;
    ASSERT_EQ(log_messages(truth.out).size(), 1u) << truth.out;

    kill_acquisition_midway(sim);
    const RunResult r = sim.kstx({"version_firmware"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(log_messages(r.out, "IEF"), log_messages(truth.out));
    expect_stream_discarded(r);
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
}

// The threshold option changes its own bank and nothing else, as on a board that never
// streamed: the same emulator seed gives both boards the same chip.
TEST(LeftoverAcquisitionTest, ConfigChangesOnlyTheThresholdBank) {
    SimDaemon clean(kDaqBoard);
    ASSERT_EQ(clean.kstx({"config", "-T", "10", "-c"}).status, 0);
    const Lines expected = lines_of(clean.ctl("asic-banks 0"));

    SimDaemon sim(kDaqBoard);
    const Lines before = lines_of(sim.ctl("asic-banks 0"));
    kill_acquisition_midway(sim);
    const RunResult r = sim.kstx({"config", "-T", "10", "-c"});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_stream_discarded(r);
    EXPECT_EQ(log_messages(r.out, "EF"), Lines{});
    const Lines after = lines_of(sim.ctl("asic-banks 0"));
    EXPECT_EQ(after, expected);
    ASSERT_EQ(after.size(), before.size());
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
    EXPECT_EQ(changed, 1u);
}

}  // namespace
