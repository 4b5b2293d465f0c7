// Option checks of the TDC commands that the firmware's registers impose: values a register
// cannot hold are refused before the board is touched.
#pragma once

#include <easylogging++.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "velk/tdc/tdc_text.h"

namespace tdc_limits {

// The firmware holds the minimum pulse width in 8 bits of TDC clock cycles.
constexpr double max_pwidth_cycles = 255;
// Reads of the PLL's reference clock register the commands average.
constexpr int ref_clock_averages = 100;
// Largest rate the DAQ rate filter can be set to, kEvts/s.
constexpr double max_rate_kevts = 1020;

inline void check_min_pwidth_value(double min_pwidth_ns) {
    if (!std::isfinite(min_pwidth_ns) || min_pwidth_ns < 0)
        throw "The minimum pulse width (-W) must be a number of nanoseconds from 0, not " +
            tdc_text::text(min_pwidth_ns);
}

// Whether the width fits the firmware's cycle count at this frequency; otherwise the Fatal line
// that gives the largest width that does. The cycles are computed from the typed value, never
// from a 16-bit copy of it: a width that needs 65636 cycles must not pass as 100.
inline bool min_pwidth_fits(double min_pwidth_ns, double frequency_mhz) {
    if (std::trunc(min_pwidth_ns * frequency_mhz / 1000) <= max_pwidth_cycles) return true;
    LOG(FATAL) << "Minimum pulse width too high! Maximum configurable value is "
               << 255000 / frequency_mhz << " ns.";
    return false;
}

inline void check_min_pwidth(double min_pwidth_ns, double max_frequency_mhz) {
    check_min_pwidth_value(min_pwidth_ns);
    if (!min_pwidth_fits(min_pwidth_ns, max_frequency_mhz)) throw std::string("Aborting...");
}

// One flag per TDC channel from the -E list: all enabled without a list, the channels beyond a
// shorter list disabled. A list longer than the channels names channels the firmware lacks.
inline std::vector<int16_t> channel_flags(std::vector<int16_t> given, size_t channels) {
    if (given.size() > channels)
        throw "The TDC has " + std::to_string(channels) + " channels: -E takes at most " +
            std::to_string(channels) + " flags, not " + std::to_string(given.size());
    if (given.empty()) return std::vector<int16_t>(channels, 1);
    given.resize(channels, 0);
    return given;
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
