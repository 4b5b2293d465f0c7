#include "tdc/conservative_line.h"

#include <algorithm>

namespace ksim {

namespace {

constexpr uint64_t kLineKey = 0x434F4Eull << 32;  // "CON"

}  // namespace

ConservativeLine::ConservativeLine(uint64_t seed, uint64_t line) : FineLine(kTaps) {
    const std::vector<double> taps = draw_taps(seed, kLineKey | line, kTaps, kShape);
    for (unsigned m = 0; m < kTaps; ++m) ends_[m + 1] = ends_[m] + taps[m];
}

void ConservativeLine::code_starts(double period, std::vector<double>& starts) const {
    // Code k is tap 63 - k: the edge starts it (period - phase) before the sample.
    starts[0] = 0;
    for (unsigned k = 1; k < kTaps; ++k) starts[k] = std::max(0.0, period - ends_[kTaps - k]);
}

}  // namespace ksim
