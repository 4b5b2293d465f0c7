/*
 * Turns a piecewise-constant rate into windowed Poisson counts. advance adds the expected pulses
 * to the open window, and when one or more windows close it draws a single Poisson count for the
 * latest of them. restart zeroes all of this at a new origin.
 */
#include "asic/pulse_counter.h"

#include <algorithm>

namespace ksim {

void PulseCounter::restart(int64_t now_ns) {
    start_ns_ = now_ns;
    last_ns_ = now_ns;
    expected_ = 0;
    windows_ = 0;
    last_count_ = 0;
}

void PulseCounter::advance(int64_t now_ns, double rate_hz) {
    if (now_ns <= last_ns_) return;
    const double per_ns = std::max(rate_hz, 0.0) * 1e-9;
    // Each window is 2^20 × 10 ns = 10,485,760 ns; closed windows before the latest one are never
    // drawn.
    const auto completed = static_cast<uint64_t>((now_ns - start_ns_) / kWindowNs);
    if (completed > windows_) {
        const int64_t open_end = start_ns_ + static_cast<int64_t>(windows_ + 1) * kWindowNs;
        // Windows after the open one ran at this rate throughout; only the last one is kept.
        const double last_window =
            completed == windows_ + 1
                ? expected_ + per_ns * static_cast<double>(open_end - last_ns_)
                : per_ns * static_cast<double>(kWindowNs);
        last_count_ = draw(last_window);
        windows_ = completed;
        last_ns_ = start_ns_ + static_cast<int64_t>(completed) * kWindowNs;
        expected_ = 0;
    }
    expected_ += per_ns * static_cast<double>(now_ns - last_ns_);
    last_ns_ = now_ns;
}

uint16_t PulseCounter::draw(double mean) {
    // The negated comparison also returns 0 for a NaN mean.
    if (!(mean > 0)) return 0;
    if (mean > 1e9) return kMaxCount;  // far beyond saturation; keeps the draw well defined
    const auto n = std::poisson_distribution<uint64_t>(mean)(rng_);
    return static_cast<uint16_t>(std::min<uint64_t>(n, kMaxCount));
}

}  // namespace ksim
