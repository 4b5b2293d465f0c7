// Reading a threshold scan's duty-cycle curves: the transition rule and the results file.
#include "kestrelix/scan/threshold_curves.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

namespace tc = threshold_curves;

// A curve that starts with `head` and keeps its last value to the end.
tc::Curve curve_of(const std::vector<double>& head) {
    // Points past the end of head repeat its last value, so head needs at least one value; {0, 0,
    // 1} becomes two zeros, then ones to the end.
    tc::Curve curve{};
    for (int v = 0; v < tc::points; ++v)
        curve[v] = head[std::min<size_t>(static_cast<size_t>(v), head.size() - 1)];
    return curve;
}

// Each case pins the index transition returns; 0 means no transition, as both flat curves show.
TEST(ThresholdCurvesTest, TransitionFollowsTheRule) {
    struct Case {
        const char* what;
        std::vector<double> head;
        uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"nearest to one half", {0, 0, 0.2, 0.5, 0.8, 1}, 3},
        {"clean step", {0, 0, 1}, 2},
        {"flat at 0", {0}, 0},
        {"flat at 1", {1}, 0},
        {"half at the first point is never a transition", {0.5, 1}, 0},
        {"a later qualifying point wins", {0, 0.5, 1, 1, 0, 0.45, 1}, 5},
        {"a point nearer one half than both neighbours", {0, 0, 0.1, 0.6, 1}, 3},
        {"two points equally near one half: neither is nearer", {0, 0, 0.1, 0.9, 1}, 0},
        {"noise in the flat part near 0", {0, 0.01, 0, 0, 0, 0, 0.3, 0.6, 1}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tc::transition(curve_of(c.head)), c.expected);
    }
}

// Only points 1 to 62 have both neighbours: 0.5 at 62 before 1 at 63 gives 62, and once 62 is 0
// the step at 63 gives no transition.
TEST(ThresholdCurvesTest, TransitionAtTheLastInnerPoint) {
    tc::Curve curve{};
    curve[62] = 0.5;
    curve[63] = 1;
    EXPECT_EQ(tc::transition(curve), 62);
    // Point 63 has no right neighbour and never counts.
    curve[62] = 0;
    EXPECT_EQ(tc::transition(curve), 0);
}

TEST(ThresholdCurvesTest, ResultsFileHasHeaderRowsAndMarksDisabledChannels) {
    tc::ScanResult result;
    result.n_samples = 99840;
    result.time_coarse = 41;
    result.trigger_coarse = 7;
    for (int j = 0; j < tc::count; ++j)
        for (int v = 0; v < tc::points; ++v) result.curves[j][v] = v / 64.0 + j;
    result.curves[3].fill(tc::disabled);
    // tc::trigger_first + 3 must land in column 1 + 16 + 3, the trigger column of channel 3.
    result.curves[tc::trigger_first + 3].fill(tc::disabled);

    std::istringstream text(tc::results_text(result));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Three header lines, the column line, then one row for each of the 64 points.
    ASSERT_EQ(lines.size(), 68u);
    EXPECT_EQ(lines[0], "#NSamples = 99840");
    EXPECT_EQ(lines[1], "#IbITthCoarse  = 41");
    EXPECT_EQ(lines[2], "#IbTRGthCoarse = 7");
    std::string columns = "VTH\t";
    for (int ch = 0; ch < 16; ++ch) columns += "IthCh[" + std::to_string(ch) + "]\t";
    for (int ch = 0; ch < 16; ++ch) columns += "ITRGthCh[" + std::to_string(ch) + "]\t";
    // The column line ends in ICTth with no trailing tab.
    EXPECT_EQ(lines[3], columns + "ICTth");

    for (int v = 0; v < tc::points; ++v) {
        std::istringstream row(lines[4 + v]);
        std::vector<std::string> cells;
        for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
        // The point, 16 time cells, 16 trigger cells and curve 32 in the last cell.
        ASSERT_EQ(cells.size(), 34u) << lines[4 + v];
        EXPECT_EQ(cells[0], std::to_string(v));
        EXPECT_EQ(cells[1 + 3], "-");
        EXPECT_EQ(cells[1 + 16 + 3], "-");
        // The tolerances allow for the rounding of printed values.
        EXPECT_NEAR(std::stod(cells[1 + 32]), v / 64.0 + 32, 1e-4);
        EXPECT_NEAR(std::stod(cells[1]), v / 64.0, 1e-5);
    }
    // Data rows end in a tab, which splitting on tabs doesn't count as a cell.
    EXPECT_EQ(lines[4 + 63].back(), '\t');
}

}  // namespace
