// The code-density test of the TDC's delay lines: the histograms of one calibration step, taken
// at sampling frequency f, give each fine code a width (its share of the channel's events times
// the clock period). The Liberal test asks the four samplers to overlap; the Conservative one
// bounds the bin widths and their spread and asks for a clearance between clock cycles. A step
// that passes leaves the widths in the calibration tables.
#include <easylogging++.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "velk/tdc/tdc_text.h"
#include "velk/tdc/velk_tdc.h"

namespace {

using tdc_text::text;

// Population standard deviation; 0 for no values.
double stdev(const std::vector<double>& values) {
    // An empty list returns 0 at once, which avoids dividing by zero in the mean.
    if (values.empty()) return 0;
    double mean = 0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    return std::sqrt(squares / static_cast<double>(values.size()));
}

// Tables come in pairs per channel: even indices hold rising edges and odd indices hold falling
// edges, so t / 2 is the channel.
const char* edge(size_t t) { return t % 2 == 0 ? " Rise" : " Fall"; }

// The channels a step analyses: enabled ones that have tables. An enabled channel without
// events has no code-density widths; it is reported and fails the step.
struct StepChannels {
    size_t count = 0;            // channels with tables
    std::vector<bool> analysed;  // per channel
    bool all_have_events = true;
};

StepChannels step_channels(const VelkTDC& tdc, double f) {
    StepChannels s;
    // The count is the smallest of the histogram pairs, table pairs and event counts, so every
    // index below it is valid in all three. For example, 8 histograms, 8 tables and 3 event counts
    // give 3 channels.
    s.count =
        std::min({tdc.histograms.size() / 2, tdc.cal_tables.size() / 2, tdc.channel_events.size()});
    s.analysed.assign(s.count, false);
    for (size_t c = 0; c < s.count; ++c) {
        // A disabled channel is skipped without failing the step, while an enabled one without
        // events fails it.
        if (!tdc.channel_is_enabled(c)) continue;
        if (tdc.channel_events[c] == 0) {
            LOG(WARNING) << text("TDC channel #", c, " received no events at ", f, " MHz");
            s.all_have_events = false;
            continue;
        }
        s.analysed[c] = true;
    }
    return s;
}

// Code-density widths of every analysed table, all 256 codes, into the calibration tables.
void keep_widths(VelkTDC& tdc, const StepChannels& s, double period) {
    for (size_t t = 0; t < 2 * s.count; ++t) {
        if (!s.analysed[t / 2]) continue;
        // Width = period / events × histogram count. For example, f = 200 MHz gives a period of
        // 1e6 / 200 = 5000 ps, and with 1000 events a count of 20 gives 100 ps. Rise and fall
        // tables share the channel's event count.
        const double n = static_cast<double>(tdc.channel_events[t / 2]);
        for (size_t k = 0; k < VelkTDC::fine_codes; ++k)
            tdc.cal_tables[t][k] = period / n * tdc.histograms[t][k];
    }
}

// "|  " before each of the eight groups' values, each right-aligned in 10, "|" at the end.
template <typename T>
std::string group_row(const char* title, const T (&values)[8]) {
    std::ostringstream row;
    row << title;
    for (int g = 0; g < 8; ++g) row << std::setw(10) << values[g] << (g < 7 ? "|  " : "|");
    return row.str();
}

}  // namespace

bool VelkTDC::bin_analysis_liberal(double f) {
    // With f in MHz, 1e6 / f is the period in picoseconds.
    const double period = 1e6 / f;
    // These values are reset on each call so they describe only this step. overlap and lowest
    // start at 1000 so that the first table's minimum replaces them.
    max_bin_width = 0;
    overlap = 1000;
    int lowest = 1000, highest = 0;
    const StepChannels s = step_channels(*this, f);
    std::vector<double> widths;
    widths.reserve(2 * fine_codes * s.count);
    const std::string dashes(118, '-');

    for (size_t t = 0; t < 2 * s.count; ++t) {
        const size_t c = t / 2;
        if (!s.analysed[c]) continue;
        const double n = static_cast<double>(channel_events[c]);
        int bins = 0;
        int count[8] = {};
        double time[8] = {};
        for (size_t k = 0; k < fine_codes; ++k) {
            // Every code's width, empty ones included, feeds max_bin_width. Only codes with events
            // count as bins and enter the spread.
            const double w = period / n * histograms[t][k];
            max_bin_width = std::max(max_bin_width, w);
            if (histograms[t][k] > 0) {
                ++bins;
                // k / 32 splits the codes into eight groups of 32. In the header, even groups are
                // the overlap columns and odd groups are the sampler columns.
                ++count[k / 32];
                time[k / 32] += w;
                widths.push_back(w);
            }
            LOG(TRACE) << text("hist[i_hist=", t, "][i_bin=", k, "] = ", w);
        }
        // overlap becomes the smallest summed width of any overlap group over all analysed tables.
        overlap = std::min({overlap, time[0], time[2], time[4], time[6]});
        lowest = std::min(lowest, bins);
        highest = std::max(highest, bins);

        int stages[8];
        // Overlap groups show half their code count as stages; sampler groups show their full
        // count.
        for (int g = 0; g < 8; ++g) stages[g] = g % 2 == 0 ? count[g] / 2 : count[g];
        LOG(INFO) << dashes;
        LOG(INFO) << text("| CH#", std::setw(2), c, edge(t),
                          " | OVL 3 ~> 0 |   FCS #0   | OVL 0 ~> 1 |   FCS #1   | OVL 1 ~> 2 |   "
                          "FCS #2   | OVL 2 ~> 3 |   FCS #3   |");
        LOG(INFO) << dashes;
        LOG(INFO) << group_row("|  #STAGES   |  ", stages);
        LOG(INFO) << group_row("|  Time (ps) |  ", time);
        LOG(INFO) << dashes;
    }
    // The spread here is taken over the nonzero widths of all tables together.
    stdev_bin_width = stdev(widths);
    // With no channel analysed, overlap stays 1000, lowest stays 1000 and highest stays 0.
    const bool ok = s.all_have_events && overlap >= min_overlap;

    LOG(INFO) << "";
    LOG(INFO) << "----------------------------------  Bin analysis (all channels)  "
                 "---------------------------------";
    LOG(INFO) << text("  - Frequency        : ", f, " MHz");
    LOG(INFO) << "  - Number of bins   : " << lowest << " - " << highest << " (min - max)";
    LOG(INFO) << text("  - Max bin width    : ", std::setprecision(4), max_bin_width, " ps");
    LOG(INFO) << text("  - Stdev bin width  : ", std::setprecision(4), stdev_bin_width, " ps");
    const std::string minimum =
        text("  - Minimum overlap  : ", std::setprecision(4), overlap, " ps");
    if (!ok) {
        LOG(WARNING) << minimum;
        LOG(WARNING) << "  - Result           : FAIL";
        return false;
    }
    LOG(INFO) << minimum;
    LOG(INFO) << "  - Result           : SUCCESS";
    // The widths are stored only when the step passes. A failing step leaves the tables and
    // pll_frequency as they were.
    keep_widths(*this, s, period);
    pll_frequency = f;
    return true;
}

// This test examines only the first 64 codes of each table.
bool VelkTDC::bin_analysis_conservative(double f, double max_bin, double max_std) {
    const double period = 1e6 / f;
    clearance = 1000;
    max_bin_width = 0;
    double largest_stdev = 0;
    int lowest = 1000, highest = 0;
    // Half a percent of the period: the leading codes whose widths add up to less lie beyond
    // the previous clock cycle's last fine value.
    const double threshold = 0.005 * period;
    const StepChannels s = step_channels(*this, f);
    const std::string dashes(91, '-');
    LOG(INFO) << dashes;
    LOG(INFO) << "| TDC Channel | # of Bins | Max Width (ps) | Avg Width (ps) | Bin Stdev (ps) |  "
                 "Clearance |";
    LOG(INFO) << dashes;
    std::vector<double> widths;
    widths.reserve(64);

    for (size_t t = 0; t < 2 * s.count; ++t) {
        const size_t c = t / 2;
        if (!s.analysed[c]) continue;
        const double n = static_cast<double>(channel_events[c]);
        int bins = 0;
        double table_max = 0, sum = 0;
        uint16_t zeros = 0;
        widths.clear();
        for (size_t k = 0; k < 64; ++k) {
            const double w = period / n * histograms[t][k];
            table_max = std::max(table_max, w);
            if (histograms[t][k] > 0) {
                ++bins;
                widths.push_back(w);
            }
            sum += w;
            const bool below = sum < threshold;
            // The running sum never falls, so zeros ends up as the length of the leading run below
            // the threshold. For example, widths 0, 0, 10, 20 against 25 ps give sums 0, 0, 10,
            // 30, so zeros = 3.
            if (below) zeros = static_cast<uint16_t>(k + 1);
            LOG(TRACE) << text("hist[i_hist=", t, "][i_bin=", k, "] = ", w, below ? "*" : "");
        }
        LOG(DEBUG) << "#zeros (<0.5%): hist[i_hist=" << t << "]: " << zeros;
        // clearance is the smallest leading run over all tables. It starts at 1000 so the first
        // table sets it.
        clearance = std::min(clearance, zeros);
        lowest = std::min(lowest, bins);
        highest = std::max(highest, bins);
        // The spread is measured per table, and only the largest one is compared with max_std.
        const double spread = stdev(widths);
        max_bin_width = std::max(max_bin_width, table_max);
        largest_stdev = std::max(largest_stdev, spread);
        LOG(INFO) << text(std::setprecision(4), "|  #", std::setw(2), c, edge(t), "   |  ",
                          std::setw(4), bins, "     |  ", std::setw(9), table_max, "     |  ",
                          std::setw(9), period / bins, "     |  ", std::setw(9), spread, "     |  ",
                          zeros, " stages  |");
    }
    LOG(INFO) << dashes;
    stdev_bin_width = largest_stdev;
    // The step passes only if four things hold: every enabled channel had events, the clearance
    // reaches min_clearance, the largest spread is strictly below max_std, and no width exceeds
    // max_bin.
    const bool ok = s.all_have_events && clearance >= min_clearance && stdev_bin_width < max_std &&
                    max_bin_width <= max_bin;

    LOG(INFO) << "";
    LOG(INFO) << "----------------------------------  Bin analysis (all channels)  "
                 "--------------------------";
    LOG(INFO) << text("  - Frequency        : ", f, " MHz");
    LOG(INFO) << "  - Number of bins   : " << lowest << " - " << highest << " (min - max)";
    // Each line is logged as a warning exactly when its own bound is broken, so the failing
    // condition stands out.
    if (max_bin >= max_bin_width)
        LOG(INFO) << text("  - Max bin width    : ", std::setprecision(4), max_bin_width, " ps");
    else
        LOG(WARNING) << text("  - Max bin width    : ", std::setprecision(4), max_bin_width, " (>",
                             max_bin, ") ps");
    if (max_std > stdev_bin_width)
        LOG(INFO) << text("  - Max bin Stdev    : ", std::setprecision(4), stdev_bin_width, " ps");
    else
        LOG(WARNING) << text("  - Max bin Stdev    : ", std::setprecision(4), stdev_bin_width,
                             " (>", max_std, ") ps");
    const std::string clearance_line =
        text("  - Clearance        : ", clearance, " delay line stages");
    if (clearance < min_clearance)
        LOG(WARNING) << clearance_line;
    else
        LOG(INFO) << clearance_line;
    if (!ok) {
        LOG(WARNING) << "  - Result           : FAIL";
        return false;
    }
    LOG(INFO) << "  - Result           : SUCCESS";
    // Passing stores the full widths of every code, not just the 64 examined here.
    keep_widths(*this, s, period);
    pll_frequency = f;
    return true;
}
