// The Conservative TDC's line: one chain of 64 taps, sampled once per period. An edge has run
// (period - phase) into the line when the clock samples it; the taps it has passed give the code,
// counted from the end of the line so that codes follow the phase. The first codes belong to the
// taps beyond one period: they stay empty (the clearance between cycles) once the line is longer
// than the period; when it is shorter, the phases it cannot reach all read as code 0.
#pragma once

#include <array>

#include "tdc/fine_line.h"
#include "tdc/tap_delays.h"

namespace ksim {

class ConservativeLine : public FineLine {
  public:
    static constexpr unsigned kTaps = 64;
    static constexpr TapShape kShape{92.0, 0.02, 0.2, 0.15, 16, 1.4};

    ConservativeLine(uint64_t seed, uint64_t line);

    double length() const { return ends_[kTaps]; }

  protected:
    void code_starts(double period_ps, std::vector<double>& starts) const override;

  private:
    std::array<double, kTaps + 1> ends_{};  // where tap m ends; ends_[0] = 0
};

}  // namespace ksim
