#include "tdc/fine_line.h"

#include <algorithm>

#include "tdc/conservative_line.h"
#include "tdc/liberal_line.h"

namespace ksim {

void FineLine::set_period(double period_ps) {
    if (period_ps == period_) return;
    period_ = period_ps;
    std::vector<double> starts(codes_, 0.0);
    code_starts(period_ps, starts);
    double last = 0;
    for (size_t k = 0; k < codes_; ++k) {
        last = std::clamp(starts[k], last, period_ps);
        bounds_[k] = last;
    }
    bounds_[0] = 0;
    bounds_[codes_] = period_ps;
}

unsigned FineLine::code(double phase_ps) const {
    // The codes after the first whose start the phase has reached.
    const auto first = bounds_.begin() + 1;
    const auto last = bounds_.begin() + static_cast<std::ptrdiff_t>(codes_);
    return static_cast<unsigned>(std::upper_bound(first, last, phase_ps) - first);
}

std::unique_ptr<FineLine> make_fine_line(const TdcLayout& layout, uint64_t seed, unsigned channel,
                                         bool falling) {
    const uint64_t line = uint64_t{channel} * 2 + (falling ? 1 : 0);
    if (layout.liberal) return std::make_unique<LiberalLine>(seed, line);
    return std::make_unique<ConservativeLine>(seed, line);
}

}  // namespace ksim
