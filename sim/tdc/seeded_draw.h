// Draws of the TDC's physics that depend only on the board's seed and what is drawn (which line,
// which tap, which pulse), so a board is the same in every run and tests can redraw any value.
#pragma once

#include <cstdint>

#include "core/daq_generator.h"

namespace ksim {

inline uint64_t seeded_bits(uint64_t seed, uint64_t what, uint64_t index) {
    return daq_mix(seed ^ daq_mix(what ^ daq_mix(index)));
}

// Uniform in [0, 1).
inline double seeded_unit(uint64_t seed, uint64_t what, uint64_t index) {
    return static_cast<double>(seeded_bits(seed, what, index) >> 11) * 0x1.0p-53;
}

}  // namespace ksim
