// threshold_scan against kstx-sim: the coarse scans choose what the emulated discriminators'
// truth says, every transition lies within 1 LSB of its true baseline, the results file holds
// every curve, the option line configures the chip, and a dead channel, a bad option or a stop
// signal leave no results file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "discriminator_truth.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kSamples = 9984;  // -w 100: 10000 cycles in whole 256-cycle units
constexpr unsigned kClearance = 4;

double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// -e pairs that enable only the listed channels.
std::vector<std::string> only_channels(const std::set<unsigned>& on) {
    std::vector<std::string> args = {"-e"};
    for (unsigned ch = 0; ch < 16; ++ch) {
        args.push_back(std::to_string(ch));
        args.push_back(on.count(ch) ? "1" : "0");
    }
    return args;
}

// The log's messages at the given levels, without the source location debug runs put first.
Lines messages(const std::string& out, const std::string& levels = "IWEF") {
    Lines result = log_messages(out, levels);
    for (std::string& line : result)
        if (line.rfind('[', 0) == 0) line = line.substr(line.find("] ") + 2);
    return result;
}

std::vector<std::string> scan_args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"threshold_scan", "-r", "th.txt", "-w", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The value logged after `prefix`, e.g. "  - IthCh[ 3] = " -> 27; -1 when absent.
long logged_value(const Lines& log, const std::string& prefix) {
    for (const std::string& line : log)
        if (line.rfind(prefix, 0) == 0) {
            const std::string rest = line.substr(prefix.size());
            return rest == "--" ? -2 : std::stol(rest);
        }
    return -1;
}

std::string channel_label(const char* family, unsigned ch) {
    char label[32];
    std::snprintf(label, sizeof label, "  - %s[%2u] = ", family, ch);
    return label;
}

// Counts of the window expected beyond either end of the fine range: the measurement at fine 0
// should read exactly 0 and at 63 exactly the whole window.
double counts_outside(const DiscriminatorTruth::Level& level) {
    return kSamples *
           (phi((0 - level.baseline) / level.noise) + 1 - phi((63 - level.baseline) / level.noise));
}

// Where a coarse scan from `first` by `step` may end. The window's noise (a standard deviation of
// about sqrt(5 x expected counts) at -w 100) can hide a few counts: the scan may stop at the
// first value whose largest expected count is below `possible`, and must have stopped by the
// first whose largest is below `certain`.
struct CoarseChoice {
    unsigned earliest = 64;
    unsigned latest = 64;
};

CoarseChoice expected_coarse_choice(const SimDaemon& sim, bool trigger, unsigned first,
                                    unsigned step, const std::set<unsigned>& on) {
    constexpr double possible = 25;
    constexpr double certain = 0.001;
    CoarseChoice choice;
    for (unsigned c = first; c <= 63; c += step) {
        const std::string both = std::to_string(c) + " " + std::to_string(c);
        const DiscriminatorTruth truth = discriminator_truth(sim, both);
        double largest = 0;
        for (unsigned ch : on)
            largest = std::max(largest, counts_outside((trigger ? truth.trigger : truth.time)[ch]));
        if (largest < possible && choice.earliest == 64) choice.earliest = c;
        if (largest < certain) {
            choice.latest = c;
            break;
        }
    }
    return choice;
}

// The values a scan from `first` by `step` tries when it stops at `last`.
std::vector<unsigned> tried_until(unsigned first, unsigned step, unsigned last) {
    std::vector<unsigned> tried;
    for (unsigned c = first; c <= last; c += step) tried.push_back(c);
    return tried;
}

// Checks each enabled channel's reported transitions against the truth at the chosen coarse
// values, and the disabled ones' "--".
void expect_transitions_at_baselines(const SimDaemon& sim, const Lines& log,
                                     const std::set<unsigned>& on) {
    const long time_coarse = logged_value(log, "  - IbITthCoarse (Time)    = ");
    const long trigger_coarse = logged_value(log, "  - IbITthCoarse (Trigger) = ");
    ASSERT_GE(time_coarse, 0);
    ASSERT_GE(trigger_coarse, 0);
    const DiscriminatorTruth truth = discriminator_truth(
        sim, std::to_string(time_coarse) + " " + std::to_string(trigger_coarse));
    for (unsigned ch = 0; ch < 16; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const long time = logged_value(log, channel_label("IthCh", ch));
        const long trigger = logged_value(log, channel_label("ITRGthCh", ch));
        if (!on.count(ch)) {
            EXPECT_EQ(time, -2);
            EXPECT_EQ(trigger, -2);
            continue;
        }
        EXPECT_NEAR(time, truth.time[ch].baseline, 1);
        EXPECT_NEAR(trigger, truth.trigger[ch].baseline, 1);
    }
    EXPECT_NEAR(logged_value(log, "ICTth transition (in LSBs): "), truth.cluster.baseline, 1);
}

// The results file's cells, row by row, without the 4 header lines.
std::vector<std::vector<std::string>> result_rows(const std::string& path, Lines& header) {
    const Lines lines = lines_of(read_file(path));
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i < 4) {
            header.push_back(lines[i]);
            continue;
        }
        std::istringstream in(lines[i]);
        std::vector<std::string> cells;
        for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

TEST(ThresholdScanTest, RefusesBadOptionsBeforeTouchingTheBoard) {
    SimDaemon sim;
    std::vector<std::string> all_off = {"threshold_scan", "-r", "x.txt"};
    const std::vector<std::string> none = only_channels({});
    all_off.insert(all_off.end(), none.begin(), none.end());
    const std::string window = "Duty cycle window must be within the interval {1-167772.15} us.";
    expect_refused_before_any_request(
        sim,
        {
            {{"threshold_scan"}, "You must specify the results file name (-r option)"},
            {{"threshold_scan", "-r", "x.txt", "-w", "0.5"}, window},
            {{"threshold_scan", "-r", "x.txt", "-w", "167772.16"}, window},
            {{"threshold_scan", "-r", "x.txt", "-w", "nan"}, window},
            {{"threshold_scan", "-r", "x.txt", "-T", "64"},
             "--min_thcoarse must be in the range between 0 and 63."},
            {{"threshold_scan", "-r", "x.txt", "-R", "64"},
             "--min_thtrgcoarse must be in the range between 0 and 63."},
            {{"threshold_scan", "-r", "x.txt", "-c", "64"},
             "--clearance must be in the range between 0 and 63."},
            {{"threshold_scan", "-r", "x.txt", "-s", "0"},
             "--step_thcoarse must be in the range between 1 and 63."},
            {{"threshold_scan", "-r", "x.txt", "-S", "0"},
             "--step_thtrgcoarse must be in the range between 1 and 63."},
            {{"threshold_scan", "-r", "x.txt", "-S", "65535"},
             "--step_thtrgcoarse must be in the range between 1 and 63."},
            {{"threshold_scan", "-r", "x.txt", "-e", "3"},
             "Wrong ch_enable format. Reminder: --ch_enable <ch> <value> [ <ch> <value> , ... ]"},
            {{"threshold_scan", "-r", "x.txt", "-e", "16", "1"},
             "Wrong channel number (16) in --ch_enable option. Channels: 0-15"},
            {{"threshold_scan", "-r", "x.txt", "-e", "2", "2"},
             "Wrong --ch_enable parameter in channel #2 (2). Valid range: 0-1"},
            {all_off, "Enable ONE chanel at least!"},
            {{"threshold_scan", "-r", "missing/x.txt"},
             "Unable to open output file 'missing/x.txt' for writing!"},
        });
    EXPECT_FALSE(std::filesystem::exists(sim.dir().file("x.txt")));
}

TEST(ThresholdScanTest, TransitionsMatchTheTruthAndTheOptionLineConfiguresTheChip) {
    SimDaemon sim;
    std::set<unsigned> on;
    for (unsigned ch = 0; ch < 16; ++ch)
        if (ch != 3 && ch != 5) on.insert(ch);
    const RunResult r = sim.kstx(scan_args({"-e", "3", "0", "5", "0"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines log = log_messages(r.out);
    EXPECT_TRUE(has_line(log, "Capture Window = 100 us (configured: 99.84 us)"));
    EXPECT_TRUE(has_line(log, "  - CH[ 3] = OFF"));
    EXPECT_TRUE(has_line(log, "  - CH[ 4] = ON "));
    // The defaults measure only coarse 63.
    EXPECT_EQ(logged_value(log, "  - IbITthCoarse (Time)    = "), 63);
    EXPECT_EQ(logged_value(log, "  - IbITthCoarse (Trigger) = "), 63);
    expect_transitions_at_baselines(sim, log, on);

    Lines header;
    const auto rows = result_rows(sim.dir().file("th.txt"), header);
    ASSERT_EQ(header.size(), 4u);
    EXPECT_EQ(header[0], "#NSamples = " + std::to_string(kSamples));
    EXPECT_EQ(header[1], "#IbITthCoarse  = 63");
    EXPECT_EQ(header[2], "#IbTRGthCoarse = 63");
    ASSERT_EQ(rows.size(), 64u);
    const DiscriminatorTruth truth = discriminator_truth(sim, "63 63");
    for (unsigned v = 0; v < 64; ++v) {
        ASSERT_EQ(rows[v].size(), 34u) << v;
        EXPECT_EQ(rows[v][0], std::to_string(v));
        for (unsigned ch = 0; ch < 16; ++ch) {
            for (bool trigger : {false, true}) {
                const std::string& cell = rows[v][1 + ch + (trigger ? 16 : 0)];
                if (!on.count(ch)) {
                    EXPECT_EQ(cell, "-");
                    continue;
                }
                // Far from the transition the output never or always is high: exact 0 and 1.
                const auto& level = (trigger ? truth.trigger : truth.time)[ch];
                const double duty = std::stod(cell);
                if (v < level.baseline - 6 * level.noise) {
                    EXPECT_EQ(duty, 0) << ch << " " << v;
                }
                if (v > level.baseline + 6 * level.noise) {
                    EXPECT_EQ(duty, 1) << ch << " " << v;
                }
                EXPECT_GE(duty, 0);
                EXPECT_LE(duty, 1);
            }
        }
    }

    // The option line pastes into config and sets each threshold a clearance below.
    const auto title = std::find(log.begin(), log.end(),
                                 "Command line options friendly copy&paste (clearance = 4 LSBs):");
    ASSERT_NE(title, log.end());
    ASSERT_NE(title + 1, log.end());
    std::vector<std::string> config = {"config"};
    std::istringstream words(*(title + 1));
    for (std::string word; words >> word;) config.push_back(word);
    const RunResult configured = sim.kstx(config);
    ASSERT_EQ(configured.status, 0) << *(title + 1) << "\n" << configured.out;
    const auto bank = [&](unsigned addr) {
        return static_cast<unsigned>(std::stoul(sim.ctl("asic-bank 0 " + std::to_string(addr))));
    };
    for (unsigned ch : on)
        EXPECT_EQ((bank(ch) >> 1) & 63, logged_value(log, channel_label("IthCh", ch)) - kClearance)
            << ch;
    EXPECT_EQ((bank(0x1F) >> 10) & 63,
              logged_value(log, "ICTth transition (in LSBs): ") - kClearance);
    EXPECT_EQ((bank(0x19) >> 1) & 63, 63u);
    EXPECT_EQ((bank(0x1A) >> 1) & 63, 63u);
}

TEST(ThresholdScanTest, CoarseScansFromLowValuesChooseWhatTheTruthSays) {
    SimDaemon sim;
    const std::set<unsigned> on = {0, 6, 9, 14};
    std::vector<std::string> extra = only_channels(on);
    for (const char* arg : {"-T", "10", "-s", "20", "-R", "0", "-l", "debug"}) extra.push_back(arg);
    const RunResult r = sim.kstx(scan_args(extra));
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);

    // The coarse values tried, from the Debug lines, time scan first.
    std::vector<unsigned> tried[2];
    int scan = -1;
    for (const std::string& line : messages(r.out, "ID")) {
        if (line == "IbITthCoarse coarse register VTH scan...") scan = 0;
        if (line == "IbTRGthCoarse coarse register VTH scan...") scan = 1;
        if (scan >= 0 && line.rfind("VTH = ", 0) == 0)
            tried[scan].push_back(static_cast<unsigned>(std::stoul(line.substr(6))));
    }
    const Lines log = messages(r.out);
    const long time_coarse = logged_value(log, "  - IbITthCoarse (Time)    = ");
    const long trigger_coarse = logged_value(log, "  - IbITthCoarse (Trigger) = ");
    const CoarseChoice time_choice = expected_coarse_choice(sim, false, 10, 20, on);
    const CoarseChoice trigger_choice = expected_coarse_choice(sim, true, 0, 1, on);
    // The low values must not already hold every transition, or the test shows nothing.
    ASSERT_GT(trigger_choice.earliest, 5u);
    ASSERT_LE(trigger_choice.latest, 63u);
    EXPECT_GE(time_coarse, time_choice.earliest);
    EXPECT_LE(time_coarse, time_choice.latest);
    EXPECT_GE(trigger_coarse, trigger_choice.earliest);
    EXPECT_LE(trigger_coarse, trigger_choice.latest);
    EXPECT_EQ(tried[0], tried_until(10, 20, static_cast<unsigned>(time_coarse)));
    EXPECT_EQ(tried[1], tried_until(0, 1, static_cast<unsigned>(trigger_coarse)));
    expect_transitions_at_baselines(sim, log, on);
}

TEST(ThresholdScanTest, DeadChannelEndsTheCoarseScanWithoutAFile) {
    SimDaemon sim;
    sim.ctl("dead-channel 0 5 on");
    const RunResult r = sim.kstx(scan_args(only_channels({5})));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_messages(r.out, "EF"),
              Lines{"Exception: VTH Coarse not measured. Check SMA connection (U13 <-> U7)."});
    EXPECT_FALSE(std::filesystem::exists(sim.dir().file("th.txt")));

    // Beside live channels the dead one reads as a transition at 0, the rest still measure.
    const RunResult mixed = sim.kstx(scan_args(only_channels({4, 5})));
    ASSERT_EQ(mixed.status, 0) << mixed.out;
    EXPECT_EQ(logged_value(log_messages(mixed.out), channel_label("IthCh", 5)), 0);
    const DiscriminatorTruth truth = discriminator_truth(sim, "63 63");
    EXPECT_EQ(truth.dead, std::set<unsigned>{5});
    EXPECT_NEAR(logged_value(log_messages(mixed.out), channel_label("IthCh", 4)),
                truth.time[4].baseline, 1);
}

TEST(ThresholdScanTest, StopSignalEndsTheScanCleanlyWithoutAFile) {
    for (const auto& [signal, name, status] :
         {std::tuple{SIGINT, "SIGINT", 130}, std::tuple{SIGTERM, "SIGTERM", 143}}) {
        SCOPED_TRACE(name);
        SimDaemon sim;
        auto run = sim.start_kstx(scan_args({}));
        ASSERT_TRUE(shows(*run, "IthCh[2] register VTH scan...", std::chrono::seconds(60)));
        run->send_signal(signal);
        const RunResult r = run->finish();
        EXPECT_EQ(r.status, status) << r.out;
        const Lines log = log_messages(r.out);
        EXPECT_TRUE(has_line(log, std::string("Threshold scan interrupted by ") + name +
                                      ": no results file written"))
            << r.out;
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{});
        EXPECT_FALSE(std::filesystem::exists(sim.dir().file("th.txt")));
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
    }
}

}  // namespace
