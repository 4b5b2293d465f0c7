// One delay line of a TDC channel (one per channel and edge): which fine code an edge gets from
// its phase within the sampling period. The taps are physical and fixed; the period is the PLL's,
// so the same line covers a short period with room to spare and leaves a long one partly
// uncovered. Codes follow the phase: code k takes the phases from where code k starts to where
// code k + 1 starts, so a code's share of uniformly spread edges times the period is its width.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tdc/tdc_layout.h"

namespace ksim {

class FineLine {
  public:
    virtual ~FineLine() = default;

    size_t codes() const { return codes_; }
    // Lays the codes out over a sampling period of `period_ps` (above 0); setting the same
    // period again costs nothing.
    void set_period(double period_ps);
    double period_ps() const { return period_; }
    // The code of an edge `phase_ps` after the period's start (0 <= phase < period).
    unsigned code(double phase_ps) const;
    // How many ps of phase give `code`: what a code-density test measures for it.
    double width(size_t code) const { return bounds_[code + 1] - bounds_[code]; }
    // The first phase of `code` (code < codes()).
    double start(size_t code) const { return bounds_[code]; }

  protected:
    explicit FineLine(size_t codes)
        : codes_(codes),
          bounds_(codes + 1, 0.0),
          cell_codes_(std::max<size_t>(1, kCellsPerCode * codes), 0) {}
    // starts[k] (k < codes()) is the first phase of code k; never decreasing, starts[0] = 0.
    virtual void code_starts(double period_ps, std::vector<double>& starts) const = 0;

  private:
    // The period is cut into this many cells per code, so that an edge's cell holds few code
    // starts to step over.
    static constexpr size_t kCellsPerCode = 2;

    size_t cell(double phase_ps) const;

    size_t codes_;
    double period_ = 0;
    std::vector<double> bounds_;  // code starts, then the period
    // Per cell, the starts that lie in cells before it: the lowest code a phase in the cell gets.
    double cells_per_ps_ = 0;
    std::vector<uint32_t> cell_codes_;
};

// The line of `channel`'s rising or falling edge in the layout's implementation.
std::unique_ptr<FineLine> make_fine_line(const TdcLayout& layout, uint64_t seed, unsigned channel,
                                         bool falling);

}  // namespace ksim
