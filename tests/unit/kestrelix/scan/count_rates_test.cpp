// Photon count rates: whole count windows per capture time, the rate, and the results rows.
#include "kestrelix/scan/count_rates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace cr = count_rates;

// Capture times round up to whole windows: exactly two windows give 2 and 1e-9 ms more gives 3,
// while zero, negative and NaN times give none.
TEST(CountRatesTest, CaptureTimeTakesWholeWindows) {
    struct Case {
        double ms;
        uint64_t windows;
    };
    const std::vector<Case> cases = {
        {100, 10},
        {10, 1},
        {cr::window_ms, 1},
        {cr::window_ms * 2, 2},
        {cr::window_ms * 2 + 1e-9, 3},
        {1000, 96},
        {0.001, 1},
        {0, 0},
        {-5, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(cr::windows_for(c.ms), c.windows) << c.ms;
}

TEST(CountRatesTest, RateIsCountsPerSecondOfTheWindowsCounted) {
    // The rate is counts divided by windows × window_ms / 1000 seconds; 10485760 counts over 1000
    // windows give 1e6 only when window_ms is 10.48576.
    EXPECT_DOUBLE_EQ(cr::rate(10485760, 1000), 1e6);
    EXPECT_DOUBLE_EQ(cr::rate(0, 10), 0);
    EXPECT_NEAR(cr::rate(1, 1), 1000 / cr::window_ms, 1e-12);
}

// Columns are tab-terminated with two-digit channel numbers; the run length prints as given, 100
// with no decimals and 2.5 with them.
TEST(CountRatesTest, HeaderNamesTheColumns) {
    const std::string header = cr::header(100);
    std::string columns;
    for (int ch = 0; ch < 16; ++ch)
        columns += "PCR[" + std::string(ch < 10 ? "0" : "") + std::to_string(ch) + "]\t";
    columns += "IbTRGthCoarse\t";
    for (int ch = 0; ch < 16; ++ch)
        columns += "IthCh[" + std::string(ch < 10 ? "0" : "") + std::to_string(ch) + "]\t";
    EXPECT_EQ(header, "#Photon Count Rate (PCR) results file\n#milliseconds_per_run = 100\n" +
                          columns + "\n");
    EXPECT_NE(cr::header(2.5).find("#milliseconds_per_run = 2.5\n"), std::string::npos);
}

TEST(CountRatesTest, RowShowsEnabledChannelsAtTheirThresholdAndMarksTheOthers) {
    cr::RateTable table{};
    // The table is indexed by channel, then by threshold start plus the row's offset: channel 3
    // starting at 40 at offset 2 reads cell 42.
    table[3][40 + 2] = 123456.25;
    table[9][10 + 2] = 7;
    cr::Step step;
    step.coarse = 5;
    step.channel_on[3] = true;
    step.channel_on[9] = true;
    step.starts[3] = 40;
    step.starts[9] = 10;
    step.table = &table;

    const cr::Row row = cr::row(step, 2);
    // Channels 0-7 fill low_channels and 8-15 high_channels; an off channel shows '  ---  ', and
    // 123456.25 prints as 123456.
    EXPECT_EQ(row.low_channels,
              "  ---  \t  ---  \t  ---  \t123456\t  ---  \t  ---  \t  ---  \t  ---  \t");
    EXPECT_EQ(row.high_channels,
              "  ---  \t7\t  ---  \t  ---  \t  ---  \t  ---  \t  ---  \t  ---  \t");
    std::string thresholds;
    for (int ch = 0; ch < 16; ++ch)
        thresholds += ch == 3 ? "   42   \t" : ch == 9 ? "   12   \t" : "   --   \t";
    EXPECT_EQ(row.line, row.low_channels + row.high_channels + "    5   \t" + thresholds + "\n");
}

}  // namespace
