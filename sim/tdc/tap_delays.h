// The taps of a carry-chain delay line: cells alternate fast and slow, crossing into the next
// logic array block takes longer, every tap varies on its own and every line as a whole (its
// place on the die). The mean over a line is the implementation's nominal tap delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ksim {

struct TapShape {
    double mean_ps;
    double line_spread;  // a line's mean is off by up to this fraction
    double alternation;  // even taps are this fraction faster, odd ones slower
    double jitter;       // every tap is off by up to this fraction
    unsigned lab_every;  // taps per logic array block; its last tap is the crossing
    double lab_factor;   // the crossing takes this many times as long
};

// The taps of the line drawn as `line` from `seed`.
std::vector<double> draw_taps(uint64_t seed, uint64_t line, size_t taps, const TapShape& shape);

}  // namespace ksim
