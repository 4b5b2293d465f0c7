/*
 * Tests the two bin-analysis routines of VelkTDC, liberal and conservative, by feeding them
 * hand-built per-code histograms whose bin widths can be worked out by hand. The fixture builds
 * two channels with channel 1 disabled. It copies one histogram into both edge histograms of
 * channel 0 and sets that channel's event count to the histogram's sum. UsbLogCapture gathers log
 * lines by level, so each test compares the printed report, warnings and trace lines line for
 * line. The tests then check the derived fields and that a failed analysis zeroes every
 * calibration table and leaves pll_frequency as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "usb_log_capture.h"
#include "velk/tdc/velk_tdc.h"

namespace {

using Lines = std::vector<std::string>;

// "|  #STAGES   |  " and the like, then eight values right-aligned in 10 between "|  ", "|".
std::string group_line(const std::string& title, const std::string& overlap,
                       const std::string& sampler) {
    // The title already carries its own leading "|" cell, so only the separator to the first group
    // cell is added here.
    std::string line = title + "|  ";
    for (int g = 0; g < 8; ++g) {
        // Even groups (0, 2, 4, 6) take the overlap value and odd groups the sampler value,
        // matching the OVL/FCS alternation of the column titles.
        const std::string& v = g % 2 == 0 ? overlap : sampler;
        // Each value is padded on the left to 10 characters, so "625" becomes seven spaces then
        // "625". The last cell closes with "|" and not "|  ".
        line += std::string(10 - v.size(), ' ') + v + (g < 7 ? "|  " : "|");
    }
    return line;
}

// Per code: `overlap` events in each code of the overlap groups, `sampler` in the samplers'.
VelkTDC::Table liberal_histogram(double overlap, double sampler) {
    VelkTDC::Table h{};
    // Codes are taken in runs of 32: k / 32 gives the group index, so codes 0-31 fall in overlap
    // group 0, codes 32-63 in sampler group 1, and so on, alternating.
    for (size_t k = 0; k < h.size(); ++k) h[k] = (k / 32) % 2 == 0 ? overlap : sampler;
    return h;
}

// At 200 MHz with 5000 events a count is a width in ps: codes 0 to 4 are 5, 6, 7, 8 and 9 ps
// wide (cumulative 5, 11, 18 below the 25 ps threshold, 26 not), code 5 takes the rest.
VelkTDC::Table conservative_histogram() {
    VelkTDC::Table h{};
    // Codes 0 to 4 get 5 to 9 events, 35 in all, so h[5] = 4965 brings the total to exactly 5000.
    for (int k = 0; k < 5; ++k) h[k] = 5 + k;
    h[5] = 5000 - 35;
    return h;
}

class BinAnalysisTest : public ::testing::Test {
  protected:
    // Two channels, channel 1 off.
    void SetUp() override {
        // allocate_tables follows the channel count, and the tests then use four calibration
        // tables (two edges per channel), so the count must be set first.
        tdc.channels = 2;
        tdc.allocate_tables();
        tdc.channel_enabled = {1, 0};
    }

    // Both edges of channel 0 get the same histogram.
    void fill_channel_0(const VelkTDC::Table& h) {
        // Histograms 0 and 1 are the rising and falling edges of channel 0 (the report prints them
        // as "CH# 0 Rise" and "CH# 0 Fall"). The count is the histogram's sum, e.g. 256 for
        // liberal_histogram(1, 1) and 5000 for conservative_histogram().
        tdc.histograms[0] = tdc.histograms[1] = h;
        tdc.channel_events[0] = static_cast<uint64_t>(std::accumulate(h.begin(), h.end(), 0.0));
    }

    // Returns true only if no value of any calibration table is non-zero; a failed analysis is
    // expected to leave no widths behind.
    bool tables_all_zero() const {
        for (const VelkTDC::Table& t : tdc.cal_tables)
            if (std::any_of(t.begin(), t.end(), [](double v) { return v != 0; })) return false;
        return true;
    }

    VelkTDC tdc;
    UsbLogCapture logs;
};

TEST_F(BinAnalysisTest, LiberalReportsEverySamplerAndKeepsTheWidths) {
    fill_channel_0(liberal_histogram(1, 1));  // 256 events: every bin 5000 / 256 ps wide
    // 32 bins × 5000 / 256 ps = 625 ps, so the limit is met exactly.
    tdc.min_overlap = 625;                    // each overlap group: 32 bins, 625 ps
    ASSERT_TRUE(tdc.bin_analysis_liberal(200));

    const std::string dashes(118, '-');
    const std::string titles =
        " | OVL 3 ~> 0 |   FCS #0   | OVL 0 ~> 1 |   FCS #1   | OVL 1 ~> 2 |   FCS #2   | OVL 2 "
        "~> 3 |   FCS #3   |";
    const std::string stages = group_line("|  #STAGES   ", "16", "32");
    const std::string times = group_line("|  Time (ps) ", "625", "625");
    EXPECT_EQ(logs.at(el::Level::Info),
              (Lines{dashes,
                     "| CH# 0 Rise" + titles,
                     dashes,
                     stages,
                     times,
                     dashes,
                     dashes,
                     "| CH# 0 Fall" + titles,
                     dashes,
                     stages,
                     times,
                     dashes,
                     "",
                     "----------------------------------  Bin analysis (all channels)  "
                     "---------------------------------",
                     "  - Frequency        : 200 MHz",
                     "  - Number of bins   : 256 - 256 (min - max)",
                     "  - Max bin width    : 19.53 ps",
                     "  - Stdev bin width  : 0 ps",
                     "  - Minimum overlap  : 625 ps",
                     "  - Result           : SUCCESS"}));
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());
    // One trace line per bin per edge: 2 × 256 = 512.
    EXPECT_EQ(logs.at(el::Level::Trace).size(), 512u);
    // Index 300 is 256 + 44, i.e. bin 44 of the second histogram.
    EXPECT_EQ(logs.at(el::Level::Trace)[300], "hist[i_hist=1][i_bin=44] = 19.5312");
    EXPECT_EQ(tdc.overlap, 625);
    EXPECT_EQ(tdc.max_bin_width, 5000.0 / 256);
    EXPECT_EQ(tdc.cal_tables[0][255], 5000.0 / 256);
    EXPECT_EQ(tdc.cal_tables[1][0], 5000.0 / 256);
    // Tables 2 and 3 belong to channel 1, which is disabled, so they stay at zero.
    EXPECT_EQ(tdc.cal_tables[2][0], 0);  // channel 1 is off
    EXPECT_EQ(tdc.pll_frequency, 200);
}

TEST_F(BinAnalysisTest, LiberalPassesWhenTheSmallestOverlapReachesTheLimit) {
    struct Case {
        const char* name;
        VelkTDC::Table histogram;
        uint16_t min_overlap;
        double overlap;
        bool ok;
    };
    // Codes 128 to 159 are group 4, an overlap group (128 / 32 = 4 is even). Emptying it makes the
    // smallest overlap 0 ps.
    VelkTDC::Table group_4_empty = liberal_histogram(1, 1);
    std::fill(group_4_empty.begin() + 128, group_4_empty.begin() + 160, 0.0);
    // 4 + 128 x 3 = 388 events: each overlap group holds one 12.89 ps bin.
    VelkTDC::Table narrow = liberal_histogram(0, 3);
    // Codes 0, 64, 128 and 192 are the first codes of overlap groups 0, 2, 4 and 6.
    for (size_t k : {0, 64, 128, 192}) narrow[k] = 1;
    // For the narrow histogram, 5000 / 388 = 12.89 ps per event, which passes a limit of 12 and
    // fails a limit of 13.
    const Case cases[] = {
        {"full overlaps at the limit", liberal_histogram(1, 1), 625, 625, true},
        {"full overlaps below the limit", liberal_histogram(1, 1), 626, 625, false},
        {"group 4 empty, no limit", group_4_empty, 0, 0, true},
        {"group 4 empty", group_4_empty, 1, 0, false},
        {"12.89 ps against 12 (a limit of 12.7 kept as an integer)", narrow, 12, 5000.0 / 388,
         true},
        {"12.89 ps against 13", narrow, 13, 5000.0 / 388, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // State is reset for each case, so a failing case is seen to zero the tables and leave
        // pll_frequency at 0 on its own, not through a previous case's values.
        logs.clear();
        for (VelkTDC::Table& t : tdc.cal_tables) t.fill(0);
        tdc.pll_frequency = 0;
        fill_channel_0(c.histogram);
        tdc.min_overlap = c.min_overlap;
        EXPECT_EQ(tdc.bin_analysis_liberal(200), c.ok);
        EXPECT_DOUBLE_EQ(tdc.overlap, c.overlap);
        const Lines warnings = logs.at(el::Level::Warning);
        if (c.ok) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_TRUE(logs.has(el::Level::Info, "  - Result           : SUCCESS"));
            EXPECT_EQ(tdc.pll_frequency, 200);
        } else {
            ASSERT_EQ(warnings.size(), 2u);
            // rfind with position 0 only matches at the start, so this checks that the warning
            // begins with the prefix.
            EXPECT_EQ(warnings[0].rfind("  - Minimum overlap  : ", 0), 0u);
            EXPECT_EQ(warnings[1], "  - Result           : FAIL");
            EXPECT_TRUE(tables_all_zero());
            EXPECT_EQ(tdc.pll_frequency, 0);
        }
    }
}

TEST_F(BinAnalysisTest, ConservativeCountsTheLeadingBinsBelowHalfAPercent) {
    fill_channel_0(conservative_histogram());
    tdc.min_clearance = 3;
    // The last two arguments are the maximum bin width and maximum bin stdev allowed. Both are
    // well above the 4965 ps and 1848 ps this histogram gives.
    ASSERT_TRUE(tdc.bin_analysis_conservative(200, 5000, 2000));
    EXPECT_EQ(tdc.clearance, 3);
    EXPECT_EQ(logs.at(el::Level::Debug),
              (Lines{"#zeros (<0.5%): hist[i_hist=0]: 3", "#zeros (<0.5%): hist[i_hist=1]: 3"}));
    const Lines trace = logs.at(el::Level::Trace);
    // The conservative tables hold 64 codes, so there are 2 × 64 trace lines; the lines marked "*"
    // are the three leading codes counted as zeros.
    ASSERT_EQ(trace.size(), 128u);
    EXPECT_EQ(Lines(trace.begin(), trace.begin() + 6),
              (Lines{"hist[i_hist=0][i_bin=0] = 5*", "hist[i_hist=0][i_bin=1] = 6*",
                     "hist[i_hist=0][i_bin=2] = 7*", "hist[i_hist=0][i_bin=3] = 8",
                     "hist[i_hist=0][i_bin=4] = 9", "hist[i_hist=0][i_bin=5] = 4965"}));
    const std::string dashes(91, '-');
    // 6 bins, widest 4965 ps, average 5000 / 6, spread 1847.7 ps.
    const std::string row =
        "   |     6     |       4965     |      833.3     |       1848     |  "
        "3 stages  |";
    EXPECT_EQ(
        logs.at(el::Level::Info),
        (Lines{dashes,
               "| TDC Channel | # of Bins | Max Width (ps) | Avg Width (ps) | Bin Stdev (ps) "
               "|  Clearance |",
               dashes, "|  # 0 Rise" + row, "|  # 0 Fall" + row, dashes, "",
               "----------------------------------  Bin analysis (all channels)  "
               "--------------------------",
               "  - Frequency        : 200 MHz", "  - Number of bins   : 6 - 6 (min - max)",
               "  - Max bin width    : 4965 ps", "  - Max bin Stdev    : 1848 ps",
               "  - Clearance        : 3 delay line stages", "  - Result           : SUCCESS"}));
    // The calibration tables hold each bin's width in ps, equal here to its count, so code 4 holds
    // 9 and code 5 holds 4965.
    EXPECT_EQ(tdc.cal_tables[0][4], 9);
    EXPECT_EQ(tdc.cal_tables[1][5], 4965);
    // Codes past the six populated ones have no width and stay at zero.
    EXPECT_EQ(tdc.cal_tables[1][200], 0);
    EXPECT_NEAR(tdc.stdev_bin_width, 1847.738, 1e-3);
    EXPECT_EQ(tdc.pll_frequency, 200);
}

TEST_F(BinAnalysisTest, ConservativeFailsOnEachLimitItMisses) {
    struct Case {
        double max_bin, max_std;
        uint16_t min_clearance;
        Lines warnings;
    };
    const Case cases[] = {
        {4965, 1848, 3, {}},
        {4964, 2000, 3, {"  - Max bin width    : 4965 (>4964) ps"}},
        {5000, 1847, 3, {"  - Max bin Stdev    : 1848 (>1847) ps"}},
        {5000, 2000, 4, {"  - Clearance        : 3 delay line stages"}},
        {10,
         10,
         9,
         {"  - Max bin width    : 4965 (>10) ps", "  - Max bin Stdev    : 1848 (>10) ps",
          "  - Clearance        : 3 delay line stages"}},
    };
    // The histogram is filled once for all cases; only cal_tables[0] is reset between them,
    // because only that table is checked.
    fill_channel_0(conservative_histogram());
    for (const Case& c : cases) {
        // The sum of the three limits differs for every case (6932, 6967, 6850, 7004, 29), so it
        // serves as a label.
        SCOPED_TRACE(c.max_bin + c.max_std + c.min_clearance);
        logs.clear();
        tdc.cal_tables[0].fill(0);
        tdc.min_clearance = c.min_clearance;
        const bool ok = tdc.bin_analysis_conservative(200, c.max_bin, c.max_std);
        EXPECT_EQ(ok, c.warnings.empty());
        Lines expected = c.warnings;
        // A failed analysis ends its warnings with the FAIL result line, so it is appended to the
        // expected list.
        if (!ok) expected.push_back("  - Result           : FAIL");
        EXPECT_EQ(logs.at(el::Level::Warning), expected);
        EXPECT_EQ(tdc.cal_tables[0][5], ok ? 4965 : 0);
    }
}

// A channel that saw nothing has no widths: the step fails by the channel's name, the tables
// keep no NaN.
TEST_F(BinAnalysisTest, EnabledChannelWithoutEventsFailsTheStep) {
    fill_channel_0(conservative_histogram());
    // Channel 1 is enabled while its event count stays as SetUp left it.
    tdc.channel_enabled = {1, 1};
    tdc.min_clearance = 1;
    for (const bool liberal : {true, false}) {
        SCOPED_TRACE(liberal ? "Liberal" : "Conservative");
        logs.clear();
        // Both routines are given very wide limits, so the empty channel alone is what makes them
        // fail.
        const bool ok = liberal ? tdc.bin_analysis_liberal(187.5)
                                : tdc.bin_analysis_conservative(187.5, 1e6, 1e6);
        EXPECT_FALSE(ok);
        const Lines warnings = logs.at(el::Level::Warning);
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.front(), "TDC channel #1 received no events at 187.5 MHz");
        EXPECT_EQ(warnings.back(), "  - Result           : FAIL");
        EXPECT_TRUE(std::isfinite(tdc.max_bin_width));
        EXPECT_TRUE(std::isfinite(tdc.stdev_bin_width));
        EXPECT_TRUE(tables_all_zero());
        // Channel 0 is still analysed and shown.
        EXPECT_TRUE(logs.has(el::Level::Info, "  - Number of bins   : 6 - 6 (min - max)"));
    }
}

}  // namespace
