// photon_count against kstx-sim: rates on the plateaus of the emulated SiPMs' staircase, the
// rows and columns of each range, validation before any request, and a clean stop of the
// endless loop that leaves only complete rows.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "discriminator_truth.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;
using Cells = std::vector<std::string>;

// Emulated time runs 10 times as fast: a 10 ms count window takes 1 ms.
const std::vector<std::string> kFast = {"--time-scale", "10"};

// pcr.txt is relative, so it lands in the daemon's scratch directory, where kstx runs.
std::vector<std::string> pcr_args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"photon_count", "-r", "pcr.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

Cells cells_of(const std::string& line) {
    std::istringstream in(line);
    Cells cells;
    // Splits on tabs; a trailing tab yields no empty last cell.
    for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
    return cells;
}

// The data rows of a results file, after checking its 3 header lines.
std::vector<Cells> data_rows(const std::string& path) {
    const Lines lines = lines_of(read_file(path));
    // After a failed expectation the early return avoids indexing a file too short to hold its
    // header.
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return {};
    EXPECT_EQ(lines[0], "#Photon Count Rate (PCR) results file");
    // 33 columns as read by the helpers below: rates in 0-15, the coarse value in 16, per-channel
    // thresholds in 17-32.
    EXPECT_EQ(cells_of(lines[2]).size(), 33u);
    std::vector<Cells> rows;
    for (size_t i = 3; i < lines.size(); ++i) rows.push_back(cells_of(lines[i]));
    return rows;
}

// A row's rate of a channel and the threshold it was measured at (-1 for a disabled channel).
double rate_of(const Cells& row, unsigned ch) { return std::stod(row.at(ch)); }
// A disabled channel shows "--" here; rate_of must not be called for one, since std::stod throws
// on its "  ---  " cell.
int threshold_of(const Cells& row, unsigned ch) {
    const std::string& cell = row.at(17 + ch);
    return cell.find("--") != std::string::npos ? -1 : std::stoi(cell);
}
int coarse_of(const Cells& row) { return std::stoi(row.at(16)); }

TEST(PhotonCountTest, RefusesBadOptionsBeforeTouchingTheBoard) {
    SimDaemon sim;
    // Shared tail of the four --milliseconds refusals; each value is echoed as the program formats
    // it, e.g. 1e300 as 1e+300.
    const std::string capture = "). Range: above 0 up to 86400000";
    expect_refused_before_any_request(
        sim,
        {
            {{"photon_count", "-e", "1"}, "You must specify the results file name (-r option)"},
            {pcr_args({"-e", "1", "-v", "5"}),
             "Specify two VTH values for channel timing discriminator (start + stop)"},
            {pcr_args({"-e", "1", "-v", "5", "64"}), "--vth_range out of range (64). Range: 0-63"},
            {pcr_args({"-e", "1", "-V", "10"}),
             "Specify two coarse VTH values for channel timing discriminator (start + stop)"},
            {pcr_args({"-e", "1", "-V", "70", "10"}),
             "--coarse_range out of range (70). Range: 0-63"},
            {pcr_args({"-e", "1", "-V", "10", "20", "0"}),
             "--coarse_range step out of range (0). Range: 1-63"},
            {pcr_args({"-e", "1", "-V", "10", "20", "65535"}),
             "--coarse_range step out of range (65535). Range: 1-63"},
            {pcr_args({"-e", "3", "16"}),
             "Wrong channel number (16) in --ch_enable option. Channels: 0-15"},
            {pcr_args({"-e", "1", "-m", "0"}), "--milliseconds out of range (0" + capture},
            {pcr_args({"-e", "1", "-m", "-5"}), "--milliseconds out of range (-5" + capture},
            {pcr_args({"-e", "1", "-m", "nan"}), "--milliseconds out of range (nan" + capture},
            {pcr_args({"-e", "1", "-m", "1e300"}), "--milliseconds out of range (1e+300" + capture},
            {{"photon_count", "-r", "missing/pcr.txt", "-e", "1"},
             "Unable to open output file 'missing/pcr.txt' for writing!"},
        });
    // No channel: its Fatal line, then the refusal.
    const RunResult r = sim.kstx(pcr_args({}));
    // This refusal prints two lines, so it cannot be one Refusal entry.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        log_messages(r.out, "EF"),
        (Lines{"Specify at least one channel (--ch_enable option).", "Exception: Aborting..."}));
    EXPECT_EQ(lines_of(sim.ctl("requests 0")), Lines{});
    // No file is created, so the channel check comes before the output file is opened.
    EXPECT_FALSE(std::filesystem::exists(sim.dir().file("pcr.txt")));
}

TEST(PhotonCountTest, PlateausGiveTheDarkCountAndCrosstalkRates) {
    SimDaemon sim(kFast);
    const DiscriminatorTruth truth = discriminator_truth(sim, "63 63");
    // The channel whose photo-electron steps stand out most from the noise.
    unsigned ch = 0;
    // Picks the largest gain-to-noise ratio; on a tie the lower channel is kept.
    for (unsigned c = 1; c < 16; ++c)
        if (truth.sipm[c].gain_lsb / truth.time[c].noise >
            truth.sipm[ch].gain_lsb / truth.time[ch].noise)
            ch = c;
    const double gain = truth.sipm[ch].gain_lsb;
    const double baseline = truth.time[ch].baseline;
    // Thresholds in the middle of the first two steps: above 1 and above 2 photo-electrons.
    const int one = static_cast<int>(std::lround(baseline - 0.6 * gain));
    const int two = static_cast<int>(std::lround(baseline - 1.6 * gain));
    // Thresholds range over 0-63, so a negative one could not be requested.
    ASSERT_GE(two, 0) << "baseline " << baseline << " gain " << gain;
    const double dark = truth.sipm[ch].dark_rate_hz;
    // The rate above two photo-electrons is the dark rate scaled by the crosstalk fraction.
    const double crosstalk = dark * truth.sipm[ch].crosstalk;
    for (const auto& [threshold, expected] : {std::pair{one, dark}, std::pair{two, crosstalk}}) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        const std::string v = std::to_string(threshold);
        const RunResult r = sim.kstx(
            pcr_args({"-e", std::to_string(ch), "-V", "63", "63", "-v", v, v, "-m", "1000"}));
        ASSERT_EQ(r.status, 0) << r.out;
        const auto rows = data_rows(sim.dir().file("pcr.txt"));
        // A single row shows the file was rewritten by this run, not appended to.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(threshold_of(rows[0], ch), threshold);
        // 5% tolerance around the emulator's configured rate.
        EXPECT_NEAR(rate_of(rows[0], ch), expected, 0.05 * expected);
    }
    // The sweep leaves the chip's time outputs off, as it found them set up by the scan.
    EXPECT_EQ(std::stoul(sim.ctl("asic-bank 0 0x25")), 0u);
}

TEST(PhotonCountTest, RangesGiveTheirRowsAndColumns) {
    SimDaemon sim(kFast);
    {
        SCOPED_TRACE("no range: one row at the chip's own thresholds, after the Warning");
        // Sets channel 6's threshold to 33 and the coarse value to 50, the values the single row
        // must then show.
        ASSERT_EQ(sim.kstx({"config", "-t", "6", "33", "-T", "50"}).status, 0);
        const RunResult r = sim.kstx(pcr_args({"-e", "6", "-m", "10"}));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(log_messages(r.out, "W"),
                             "No VTH range provided. Single measurement with default parameters "
                             "is done..."));
        const auto rows = data_rows(sim.dir().file("pcr.txt"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(threshold_of(rows[0], 6), 33);
        EXPECT_EQ(coarse_of(rows[0]), 50);
        EXPECT_TRUE(has_line(log_messages(r.out), "VTH Coarse = 50"));
    }
    {
        SCOPED_TRACE("-v 40 30 -e 3 7: 11 rows, two columns");
        // The stop is given before the start, yet the rows run upward from 30 to 40, 11 in all.
        const RunResult r = sim.kstx(pcr_args({"-e", "3", "7", "-v", "40", "30", "-m", "10"}));
        ASSERT_EQ(r.status, 0) << r.out;
        const auto rows = data_rows(sim.dir().file("pcr.txt"));
        ASSERT_EQ(rows.size(), 11u);
        for (unsigned i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), 33u);
            for (unsigned ch = 0; ch < 16; ++ch) {
                if (ch == 3 || ch == 7) {
                    EXPECT_EQ(threshold_of(rows[i], ch), static_cast<int>(30 + i));
                    EXPECT_GE(rate_of(rows[i], ch), 0);
                } else {
                    // Disabled channels fill their columns with these exact padded placeholders.
                    EXPECT_EQ(rows[i][ch], "  ---  ");
                    EXPECT_EQ(rows[i][17 + ch], "   --   ");
                }
            }
        }
        EXPECT_TRUE(has_line(log_messages(r.out), "VTH 11 / 11..."));
    }
    {
        SCOPED_TRACE("-V 10 20 5: coarse 10, 15 and 20, each with the full fine range");
        // Given as 20 10 5, it still yields coarse 10, 15, 20 with 64 rows each, 192 in all; e.g.
        // row 130 has coarse 10 + 5*(130/64) = 20 and threshold 130 % 64 = 2.
        const RunResult r = sim.kstx(pcr_args({"-e", "2", "-V", "20", "10", "5", "-m", "10"}));
        ASSERT_EQ(r.status, 0) << r.out;
        const auto rows = data_rows(sim.dir().file("pcr.txt"));
        ASSERT_EQ(rows.size(), 3u * 64);
        for (unsigned i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(coarse_of(rows[i]), static_cast<int>(10 + 5 * (i / 64)));
            EXPECT_EQ(threshold_of(rows[i], 2), static_cast<int>(i % 64));
        }
        EXPECT_TRUE(has_line(log_messages(r.out), "PCR VTH scan (0 to 63) for channel 2..."));
    }
}

TEST(PhotonCountTest, EndlessLoopStopsCleanlyWithCompleteRows) {
    for (const auto& [signal, name, status] :
         {std::tuple{SIGINT, "SIGINT", 130}, std::tuple{SIGTERM, "SIGTERM", 143}}) {
        SCOPED_TRACE(name);
        // A fresh daemon per signal, so the second pass does not see board state left by the
        // first.
        SimDaemon sim(kFast);
        auto run = sim.start_kstx(pcr_args({"-e", "1", "4", "-v", "30", "34", "-m", "10", "-L"}));
        // Into the fourth repetition.
        ASSERT_TRUE(run->wait_for_output(
            [](const std::string& out) {
                // Each "VTH Coarse = " starts one repetition; a fourth one means three have
                // finished.
                size_t seen = 0;
                for (size_t at = out.find("VTH Coarse = "); at != std::string::npos;
                     at = out.find("VTH Coarse = ", at + 1))
                    ++seen;
                return seen >= 4;
            },
            std::chrono::seconds(60)));
        run->send_signal(signal);
        const RunResult r = run->finish();
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{});

        const auto rows = data_rows(sim.dir().file("pcr.txt"));
        // Captures the count of complete repetitions and the number of rows reported.
        const std::regex final_line(std::string("PCR test interrupted by ") + name +
                                    " after ([0-9]+) complete repetitions: ([0-9]+) result rows "
                                    "in pcr.txt");
        std::smatch match;
        const Lines warnings = log_messages(r.out, "W");
        ASSERT_FALSE(warnings.empty()) << r.out;
        ASSERT_TRUE(std::regex_match(warnings.back(), match, final_line)) << warnings.back();
        const unsigned repetitions = static_cast<unsigned>(std::stoul(match[1]));
        EXPECT_GE(repetitions, 3u);
        EXPECT_EQ(rows.size(), std::stoul(match[2]));
        // Each repetition writes 5 rows (thresholds 30-34); at most one more partial repetition's
        // rows may follow the complete ones.
        EXPECT_GE(rows.size(), 5u * repetitions);
        EXPECT_LE(rows.size(), 5u * (repetitions + 1));
        for (unsigned i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), 33u) << i;
            // Row i must hold threshold 30 + i % 5, e.g. row 7 holds 32, so rows are in order with
            // none skipped.
            EXPECT_EQ(threshold_of(rows[i], 1), static_cast<int>(30 + i % 5));
            EXPECT_EQ(threshold_of(rows[i], 4), static_cast<int>(30 + i % 5));
            EXPECT_GE(rate_of(rows[i], 4), 0);
        }
        // Even an interrupted loop restores the chip's time outputs, stops the clock and turns the
        // DAQ off.
        EXPECT_EQ(std::stoul(sim.ctl("asic-bank 0 0x25")), 0u);
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    }
}

}  // namespace
