// Two boards on the emulator's coincidence cable: the master started first waits for its slave,
// the slave runs on the master's clock, and the timestamps of the pulses both boards saw differ
// by the boards' jitters and their bins only. The diagnostic of the pair counts the slave's
// coarse-reset pulses; a pulled cable shows in both.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>

#include "harness.h"
#include "tdc_event_files.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

constexpr uint64_t hit_log_capacity = 1 << 20;

// Two default boards on one cable, each with this jitter on the pulses they share (and more
// profile lines).
class CabledPair {
  public:
    explicit CabledPair(double jitter_ps, const std::string& more_profile = "") {
        std::ofstream(profiles.file("board.profile"))
            << "base = default\nhit_log_capacity = " << hit_log_capacity
            << "\ncoincidence_jitter_ps = " << jitter_ps << "\n"
            << more_profile;
        sim = std::make_unique<SimDaemon>(
            Args{"--profile", profiles.file("board.profile"), "--boards", "2", "--cable", "1:2"});
    }
    // Both boards calibrated at 190 MHz: a coincidence pair runs both at one frequency.
    void calibrate(uint64_t values) {
        for (const char* board : {"KX0001", "KX0002"}) {
            const RunResult r =
                sim->kstx({"tdc_calib", "-b", board, "-r", "190", "190", "-e",
                           std::to_string(values), "-v", "30", "-o", std::string(board) + ".cal"});
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    std::unique_ptr<RunningProgram> start_master(Args extra) {
        Args args{"tdc_acq", "-b", "KX0001", "-i", "KX0001.cal", "-A", "-c"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim->start_kstx(args, {}, true);
    }
    RunResult run_slave(Args extra) {
        Args args{"tdc_acq", "-b", "KX0002", "-i", "KX0002.cal", "-c"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim->kstx(args);
    }

    TempDir profiles;
    std::unique_ptr<SimDaemon> sim;
};

// Each event of a board with the source of its true hit ("single" or "shared:<slot>").
struct Sourced {
    double timestamp_ps;
    std::string source;
    double jitter_ps;
};
std::map<unsigned, std::vector<Sourced>> sourced_events(const SimDaemon& sim, unsigned board,
                                                        const std::string& file) {
    const EventFile events = read_calibrated_events(sim.dir().file(file));
    // The whole log: a filtered run sends a fraction of the pulses, and a slow (sanitized) run
    // sees many more pulses go by than it writes events.
    const std::vector<TrueHit> hits = true_hits(sim, board, hit_log_capacity);
    std::map<unsigned, std::vector<double>> measured, truth;
    std::map<unsigned, std::vector<const TrueHit*>> by_channel;
    for (const CalibratedEvent& e : events.events)
        measured[e.channel].push_back(double(e.timestamp_ps));
    for (const TrueHit& h : hits) {
        truth[h.channel].push_back(h.rise_ps);
        by_channel[h.channel].push_back(&h);
    }
    std::map<unsigned, std::vector<Sourced>> out;
    for (const auto& [c, times] : measured) {
        const long start = align_with_truth(times, truth[c]);
        EXPECT_GE(start, 0) << "board " << board << " channel " << c;
        if (start < 0 || size_t(start) + times.size() > by_channel[c].size()) continue;
        for (size_t i = 0; i < times.size(); ++i)
            out[c].push_back({times[i], by_channel[c][size_t(start) + i]->source,
                              by_channel[c][size_t(start) + i]->jitter_ps});
    }
    return out;
}

// Per channel, the spread of master - slave timestamps over the pulses both boards saw.
std::map<unsigned, Residuals> paired_spread(const SimDaemon& sim) {
    const auto master = sourced_events(sim, 0, "master.txt");
    const auto slave = sourced_events(sim, 1, "slave.txt");
    std::map<unsigned, Residuals> spread;
    for (const auto& [c, events] : master) {
        std::map<std::string, double> slave_times;
        for (const Sourced& e : slave.at(c))
            if (e.source != "single") slave_times[e.source] = e.timestamp_ps;
        std::vector<double> m, s;
        for (const Sourced& e : events) {
            const auto pair = slave_times.find(e.source);
            if (e.source == "single" || pair == slave_times.end()) continue;
            m.push_back(e.timestamp_ps);
            s.push_back(pair->second);
        }
        // Thousands of pairs: the spread is then known to a few per cent.
        EXPECT_GT(m.size(), 2000u) << "channel " << c;
        spread[c] = residuals(m, s);
    }
    return spread;
}

// Master first, waiting for its slave; the slave on the master's clock; the master's Enter
// after the slave has finished.
void run_pair(CabledPair& pair) {
    auto master = pair.start_master({"-e", "600000", "-o", "master.txt"});
    ASSERT_TRUE(shows(*master, "Waiting for the Slave board for CRT test ("));
    const RunResult slave = pair.run_slave({"-e", "600000", "-o", "slave.txt"});
    ASSERT_EQ(slave.status, 0) << slave.out;
    const Lines slave_info = log_messages(slave.out, "I");
    EXPECT_TRUE(has_line(slave_info, "TDC CRT Mode: Yes (Slave)"));
    EXPECT_TRUE(has_line(slave_info, " - CLK_REF Active    : External"));
    EXPECT_TRUE(has_line(slave_info, "Setting 190 MHz. M/N = 4 (Ref. CLK Freq. = 47.5 MHz)..."));
    EXPECT_EQ(log_messages(slave.out, "EF"), Lines{});
    // The slave ends on its own clock.
    const Lines pll = lines_of(pair.sim->ctl("tdc-pll 1"));
    EXPECT_TRUE(has_line(pll, "active-clock internal"));

    ASSERT_TRUE(shows(*master, "Press [ENTER] to exit..."));
    // The master keeps its clock for the slave until Enter.
    EXPECT_TRUE(has_line(lines_of(pair.sim->ctl("tdc-pll 0")), "clock-monitor on"));
    master->write_input_and_close("\n");
    const RunResult m = master->finish();
    ASSERT_EQ(m.status, 0) << m.out;
    const Lines master_info = log_messages(m.out, "I");
    EXPECT_TRUE(has_line(master_info, "TDC CRT Mode: Yes (Master)"));
    EXPECT_TRUE(has_line(master_info, "Master board PLL OFF..."));
    EXPECT_TRUE(has_line(lines_of(pair.sim->ctl("tdc-pll 0")), "enabled 0"));
}

TEST(TdcAcqCoincidenceAccuracyTest, PairedTimestampsDifferByTheBoardsJitters) {
    constexpr double jitter_ps = 100;
    CabledPair pair(jitter_ps);
    pair.calibrate(3000000);
    run_pair(pair);
    // Both boards' jitters, and the bins on both sides (a few ps here).
    const double expected = std::hypot(jitter_ps, jitter_ps);
    for (const auto& [c, spread] : paired_spread(*pair.sim)) {
        EXPECT_NEAR(spread.rms, expected, 0.1 * expected) << "channel " << c;
        std::cout << "channel " << c << ": paired spread " << spread.rms << " ps, jitters "
                  << expected << " ps\n";
    }
}

TEST(TdcAcqCoincidenceAccuracyTest, WithoutJitterThePairsDifferByTheBinsOnly) {
    CabledPair pair(0);
    pair.calibrate(3000000);
    run_pair(pair);
    for (const auto& [c, spread] : paired_spread(*pair.sim)) {
        const double limit =
            std::hypot(quantisation_limit(true_bin_widths(*pair.sim, 0, c, false, calibrated_mhz)),
                       quantisation_limit(true_bin_widths(*pair.sim, 1, c, false, calibrated_mhz)));
        EXPECT_LE(spread.rms, 1.25 * limit) << "channel " << c;
        EXPECT_LT(spread.max_abs, 1e6 / calibrated_mhz) << "channel " << c;
        std::cout << "channel " << c << ": paired spread " << spread.rms
                  << " ps, quantisation limit " << limit << " ps\n";
    }
}

// The firmware's filters: by trigger (-T) only the shared pulses go out, by coincidence (-Z) only
// those the other board saw within its window (100 ps here, against jitters of 100 ps each).
TEST(TdcAcqCoincidenceTest, FiltersSendOnlyTheSharedOrCoincidentPulses) {
    CabledPair pair(100, "coincidence_window_ns = 0.1\n");
    pair.calibrate(300000);
    auto master = pair.start_master({"-e", "200000", "-o", "master.txt", "-Z"});
    ASSERT_TRUE(shows(*master, "Waiting for the Slave board for CRT test ("));
    const RunResult slave = pair.run_slave({"-e", "200000", "-o", "slave.txt", "-T"});
    ASSERT_EQ(slave.status, 0) << slave.out;
    ASSERT_TRUE(shows(*master, "Press [ENTER] to exit..."));
    master->write_input_and_close("\n");
    ASSERT_EQ(master->finish().status, 0);

    const auto slave_events = sourced_events(*pair.sim, 1, "slave.txt");
    std::map<std::string, double> slave_jitter;
    size_t slave_count = 0;
    for (const auto& [c, events] : slave_events) {
        for (const Sourced& e : events) {
            ASSERT_NE(e.source, "single") << "channel " << c;
            slave_jitter[std::to_string(c) + e.source] = e.jitter_ps;
            ++slave_count;
        }
    }
    EXPECT_GT(slave_count, 10000u);
    size_t master_count = 0;
    for (const auto& [c, events] : sourced_events(*pair.sim, 0, "master.txt")) {
        for (const Sourced& e : events) {
            ASSERT_NE(e.source, "single") << "channel " << c;
            const auto other = slave_jitter.find(std::to_string(c) + e.source);
            if (other == slave_jitter.end()) continue;  // after the slave's end
            EXPECT_LE(std::abs(e.jitter_ps - other->second), 100.001) << e.source;
            ++master_count;
        }
    }
    EXPECT_GT(master_count, 1000u);
}

// A pulled cable: the slave's external clock is dead, its PLL report says what to check.
TEST(TdcAcqCoincidenceTest, SlaveWithoutTheCableAbortsWithTheClockChecklist) {
    CabledPair pair(0);
    pair.calibrate(300000);
    auto master = pair.start_master({"-e", "1000", "-o", "master.txt"});
    ASSERT_TRUE(shows(*master, "Waiting for the Slave board for CRT test ("));
    pair.sim->ctl("unplug-cable 0");
    const RunResult slave = pair.run_slave({"-e", "1000", "-o", "slave.txt"});
    EXPECT_EQ(slave.status, 1);
    const Lines errors = log_messages(slave.out, "EF");
    for (const char* line :
         {" - External Status   : Bad",
          " - External clock is not running (Clock Bad flag). Check the following:",
          "   1) The CRT UTP cable is connected and not damaged. Check the connector as well.",
          "Exception: Aborting..."})
        EXPECT_TRUE(has_line(errors, line)) << line;
    master->send_signal(SIGINT);
    EXPECT_EQ(master->finish().status, 130);
}

// A pair stopped mid-run: the slave by SIGTERM returns to its own clock, the master by SIGINT
// stops its clock without a prompt; both leave whole lines, their DAQ off and a record.
TEST(TdcAcqCoincidenceTest, SignalsStopBothBoardsMidRunCleanly) {
    CabledPair pair(0);
    pair.calibrate(300000);
    auto master = pair.start_master({"-e", "1000000000", "-o", "master.txt"});
    ASSERT_TRUE(shows(*master, "Waiting for the Slave board for CRT test ("));
    auto slave = pair.sim->start_kstx({"tdc_acq", "-b", "KX0002", "-i", "KX0002.cal", "-c", "-e",
                                       "1000000000", "-o", "slave.txt"});
    ASSERT_TRUE(shows(*slave, "kEvt/s"));
    ASSERT_TRUE(shows(*master, "kEvt/s"));
    slave->send_signal(SIGTERM);
    const RunResult s = slave->finish();
    master->send_signal(SIGINT);
    const RunResult m = master->finish();

    struct Side {
        const RunResult& result;
        unsigned board;
        std::string file;
        std::string signal;
        int status;
    };
    for (const Side& side :
         {Side{s, 1, "slave.txt", "SIGTERM", 143}, Side{m, 0, "master.txt", "SIGINT", 130}}) {
        SCOPED_TRACE(side.file);
        const std::string b = std::to_string(side.board);
        EXPECT_EQ(side.result.status, side.status) << side.result.out;
        EXPECT_TRUE(has_line(log_messages(side.result.out, "W"),
                             "TDC acquisition interrupted by " + side.signal +
                                 ": the output holds the events read until then"));
        EXPECT_EQ(log_messages(side.result.out, "EF"), Lines{});
        EXPECT_FALSE(has_line(log_messages(side.result.out, "I"), "Press [ENTER] to exit..."));
        const std::string text = read_file(pair.sim->dir().file(side.file));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(lines_of(pair.sim->ctl("daq " + b)), Lines{"off"});
        EXPECT_EQ(lines_of(pair.sim->ctl("clock " + b)), Lines{"off"});
        const Lines pll = lines_of(pair.sim->ctl("tdc-pll " + b));
        EXPECT_TRUE(has_line(pll, "enabled 0"));
        EXPECT_TRUE(has_line(pll, "active-clock internal"));
        EXPECT_EQ(json_value(pair.sim->dir().file(side.file + ".run.json"),
                             "r['interrupted_by'], r['exit_status']"),
                  side.signal + " " + std::to_string(side.status));
    }
}

// The diagnostic of the pair, both driven through pipes: the slave restarts its DAQ until
// Ctrl+C, each start a coarse-reset pulse over the cable, and the master counts them.
Lines run_diagnostic_pair(CabledPair& pair, RunResult& master_result) {
    auto master = pair.start_master({"-e", "10", "-o", "master.txt", "-d"});
    EXPECT_TRUE(shows(*master, "Press [ENTER] when the Slave board is running the diagnostic"));
    auto slave = pair.sim->start_kstx(
        {"tdc_acq", "-b", "KX0002", "-i", "KX0002.cal", "-c", "-e", "10", "-o", "s.txt", "-d"}, {},
        true);
    EXPECT_TRUE(shows(*slave, "Press [ENTER] when so."));
    slave->write_input_and_close("\n");
    EXPECT_TRUE(shows(*slave, "Sending Coarse Reset pulses (Slave)..."));
    master->write_input_and_close("\n");
    master_result = master->finish();
    slave->send_signal(SIGINT);
    const RunResult s = slave->finish();
    EXPECT_EQ(s.status, 130) << s.out;
    // Stopped cleanly: the DAQ off, the PLL back on the internal clock.
    EXPECT_EQ(lines_of(pair.sim->ctl("daq 1")), Lines{"off"});
    EXPECT_TRUE(has_line(lines_of(pair.sim->ctl("tdc-pll 1")), "active-clock internal"));
    return log_messages(s.out);
}

TEST(TdcAcqCoincidenceTest, DiagnosticOfThePairCountsTheSlavesPulses) {
    CabledPair pair(0);
    pair.calibrate(300000);
    RunResult master;
    const Lines slave = run_diagnostic_pair(pair, master);
    ASSERT_EQ(master.status, 0) << master.out;
    const Lines m = log_messages(master.out, "I");
    const Lines dialogue{
        " 1) Is the board working standalone or in CRT mode? CRT",
        " 2) The board is in Master mode, and the active clock source is Internal (as expected).",
    };
    EXPECT_NE(std::search(m.begin(), m.end(), dialogue.begin(), dialogue.end()), m.end());
    const auto listening = std::find(
        m.begin(), m.end(), "Listening for Coarse Reset pulses coming from the Slave board...");
    ASSERT_NE(listening, m.end());
    int pulses = 0;
    for (auto it = listening + 1; it != m.end() && *it == " - Pulse!"; ++it) ++pulses;
    EXPECT_GT(pulses, 0);
    EXPECT_TRUE(has_line(m, "SUCCESS! " + std::to_string(pulses) +
                                " Coarse Reset pulses coming from the Slave were detected."));
    EXPECT_TRUE(has_line(
        slave,
        " 2) The board is in Slave mode, and the active clock source is External (as expected)."));
    EXPECT_TRUE(has_line(slave, "Coarse Reset pulses stopped by SIGINT"));
}

TEST(TdcAcqCoincidenceTest, DiagnosticFindsAPulledCable) {
    CabledPair pair(0);
    pair.calibrate(300000);
    pair.sim->ctl("unplug-cable 0");
    RunResult master;
    const Lines slave = run_diagnostic_pair(pair, master);
    EXPECT_EQ(master.status, 0) << master.out;
    EXPECT_TRUE(has_line(log_messages(master.out, "E"),
                         "Unable to detect Coarse Reset pulses via the UTP Cable. Chaeck cable / "
                         "RJ-45 connectors integrity."));
    EXPECT_TRUE(has_line(slave,
                         " 2) The board is in Slave mode, and the active clock source is "
                         "Internal (External expected)."));
    EXPECT_TRUE(has_line(slave,
                         " 2b) If Master software is still running, check the UTP cable "
                         "and RJ-45 connectors."));
}

}  // namespace
