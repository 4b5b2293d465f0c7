// The host's code-density tests, worked on a board's true code widths: what a calibration
// would find from infinitely many events.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "tdc/fine_line.h"

namespace tdc_test {

// Liberal: the smallest summed width of an overlap group (even groups of 32 codes) over all
// lines.
inline double smallest_overlap(const std::vector<const ksim::FineLine*>& lines) {
    double smallest = 1e300;
    for (const ksim::FineLine* l : lines) {
        for (size_t group = 0; group < 8; group += 2) {
            double time = 0;
            for (size_t k = 32 * group; k < 32 * group + 32; ++k) time += l->width(k);
            smallest = std::min(smallest, time);
        }
    }
    return smallest;
}

struct Conservative {
    unsigned clearance = 1000;  // smallest number of leading codes under 0.5 % of the period
    double max_bin = 0;
    double max_stdev = 0;  // of the codes that get events, per line
};

inline Conservative conservative_result(const std::vector<const ksim::FineLine*>& lines) {
    Conservative r;
    for (const ksim::FineLine* l : lines) {
        const double threshold = 0.005 * l->period_ps();
        double sum = 0;
        unsigned zeros = 0;
        std::vector<double> used;
        for (size_t k = 0; k < 64; ++k) {
            const double w = l->width(k);
            r.max_bin = std::max(r.max_bin, w);
            if (w > 0) used.push_back(w);
            sum += w;
            if (sum < threshold) zeros = static_cast<unsigned>(k + 1);
        }
        r.clearance = std::min(r.clearance, zeros);
        double mean = 0;
        for (const double w : used) mean += w / static_cast<double>(used.size());
        double var = 0;
        for (const double w : used)
            var += (w - mean) * (w - mean) / static_cast<double>(used.size());
        r.max_stdev = std::max(r.max_stdev, std::sqrt(var));
    }
    return r;
}

}  // namespace tdc_test
