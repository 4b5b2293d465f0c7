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
    cells_per_ps_ = static_cast<double>(cell_codes_.size()) / period_ps;
    // A start in an earlier cell than a phase's lies before the phase: the cells only grow with
    // the phase, however the product rounds.
    size_t k = 1;
    for (size_t c = 0; c < cell_codes_.size(); ++c) {
        while (k < codes_ && cell(bounds_[k]) < c) ++k;
        cell_codes_[c] = static_cast<uint32_t>(k - 1);
    }
}

size_t FineLine::cell(double phase_ps) const {
    const double x = phase_ps * cells_per_ps_;
    const double last = static_cast<double>(cell_codes_.size() - 1);
    if (!(x > 0)) return 0;
    return x < last ? static_cast<uint32_t>(x) : cell_codes_.size() - 1;
}

unsigned FineLine::code(double phase_ps) const {
    // The codes after the first whose start the phase has reached; the cell's own starts are
    // the only ones left to compare.
    size_t k = cell_codes_[cell(phase_ps)];
    while (k + 1 < codes_ && !(phase_ps < bounds_[k + 1])) ++k;
    return static_cast<unsigned>(k);
}

std::unique_ptr<FineLine> make_fine_line(const TdcLayout& layout, uint64_t seed, unsigned channel,
                                         bool falling) {
    const uint64_t line = uint64_t{channel} * 2 + (falling ? 1 : 0);
    if (layout.liberal) return std::make_unique<LiberalLine>(seed, line);
    return std::make_unique<ConservativeLine>(seed, line);
}

}  // namespace ksim
