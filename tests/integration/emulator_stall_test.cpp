// An emulator that stops answering (SIGSTOP) behaves as a device that does: every read ends at
// its time-out with what came, so an acquisition ends with its empty-DAQ diagnosis while the
// emulator is still stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

TEST(EmulatorStallTest, AStoppedEmulatorEndsTheAcquisitionAsAnEmptyDaq) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    auto run = sim.start_kstx(
        {"acquire", "-w", "40", "40", "-e", "1000000000", "-s", "100000", "-o", "out.txt"}, kDevel);
    ASSERT_TRUE(shows(*run, " err/Kevt)"));

    sim.send_signal(SIGSTOP);
    // Collects output until the program ends, or for at most 20 s.
    const auto started = Clock::now();
    run->wait_for_output([](const std::string&) { return false; }, std::chrono::seconds(20));
    const bool ended_while_stopped = Clock::now() - started < std::chrono::seconds(20);
    if (!ended_while_stopped) run->send_signal(SIGKILL);
    sim.send_signal(SIGCONT);
    const RunResult r = run->finish();

    EXPECT_TRUE(ended_while_stopped) << "the acquisition waited for the stopped emulator";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(log_messages(r.out, "EF"),
              (Lines{"DAQ empty acquisition (event rate < 1 Hz). Check board connectivity / HV "
                     "power...",
                     "Exception: Aborting..."}));
}

}  // namespace
