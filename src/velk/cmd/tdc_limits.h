// Option checks of the TDC commands that the firmware's registers impose: values a register
// cannot hold are refused before the board is touched.
#pragma once

#include <easylogging++.h>

#include <cmath>
#include <string>
#include <vector>

#include "velk/tdc/tdc_text.h"

namespace tdc_limits {

// The firmware holds the minimum pulse width in 8 bits of TDC clock cycles.
constexpr double max_pwidth_cycles = 255;
// Largest rate the DAQ rate filter can be set to, kEvts/s.
constexpr double max_rate_kevts = 1020;

// The cycles are computed from the typed value, never from a 16-bit copy of it: a width that
// needs 65636 cycles must not pass as 100.
inline void check_min_pwidth(double min_pwidth_ns, double max_frequency_mhz) {
    if (!std::isfinite(min_pwidth_ns) || min_pwidth_ns < 0)
        throw "The minimum pulse width (-W) must be a number of nanoseconds from 0, not " +
            tdc_text::text(min_pwidth_ns);
    if (std::trunc(min_pwidth_ns * max_frequency_mhz / 1000) > max_pwidth_cycles) {
        LOG(FATAL) << "Minimum pulse width too high! Maximum configurable value is "
                   << 255000 / max_frequency_mhz << " ns.";
        throw std::string("Aborting...");
    }
}

inline void check_max_rate(double kevts) {
    if (!std::isfinite(kevts) || kevts < 0)
        throw "The DAQ rate limit (-M) must be a number of kEvts/s from 0, not " +
            tdc_text::text(kevts);
    if (kevts > max_rate_kevts) {
        LOG(FATAL) << "Maximum DAQ rate filter is " << max_rate_kevts << " kEvts/s.";
        throw std::string("Either reduce the maximum rate or disable this capability (-M option).");
    }
}

// A scan range is two positive frequencies in MHz, the lower first.
inline void check_frequency_range(const std::vector<double>& range) {
    if (range.size() != 2)
        throw "The TDC sampling frequency range needs two values (<min> <max>), not " +
            std::to_string(range.size());
    for (double f : range)
        if (!std::isfinite(f) || f <= 0)
            throw std::string("TDC sampling frequencies must be positive numbers of MHz");
    if (range[0] > range[1])
        throw std::string("Incorrect frequency range. First value must be lower than second value");
}

}  // namespace tdc_limits
