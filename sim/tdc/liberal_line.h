// The Liberal TDC's line: four Fast-Carry Samplers (FCS) of 32 taps, clocked a quarter period
// apart (plus a little skew). Sampler i sees the edges of its window, which starts at i T/4 and
// is as long as its 32 taps. Where two consecutive windows overlap, both samplers see the edge
// and their taps interleave; that stretch gets the 32 codes of an overlap group, counted in tap
// boundaries of either sampler (two per stage). The 256 codes, by phase:
//   k / 32 = 0 "OVL 3 ~> 0", 1 "FCS #0", 2 "OVL 0 ~> 1", 3 "FCS #1", ... 6 "OVL 2 ~> 3", 7 "FCS
//   #3".
// The overlap of sampler i - 1 into i lasts (taps of i - 1) - T/4 (+ skews): it appears only once
// the period is short enough. A phase no window covers reads as the last code of the sampler
// before it (its line ran out), which makes that code wide.
#pragma once

#include <array>

#include "tdc/fine_line.h"
#include "tdc/tap_delays.h"

namespace ksim {

class LiberalLine : public FineLine {
  public:
    static constexpr unsigned kSamplers = 4;
    static constexpr unsigned kTaps = 32;
    static constexpr unsigned kCodes = 256;
    static constexpr TapShape kShape{46.0, 0.02, 0.35, 0.25, 16, 2.0};
    // Routing skew of samplers 1-3 against sampler 0, at most.
    static constexpr double kMaxSkewPs = 10.0;

    LiberalLine(uint64_t seed, uint64_t line);

    // A sampler's taps summed: the length of its window.
    double sampler_length(unsigned sampler) const { return ends_[sampler][kTaps]; }
    double skew(unsigned sampler) const { return skew_[sampler]; }

  protected:
    void code_starts(double period_ps, std::vector<double>& starts) const override;

  private:
    unsigned code_at(double phase, double period, const std::array<double, kSamplers>& start) const;

    // ends_[i][m]: where tap m of sampler i ends, from the window's start (ends_[i][0] = 0).
    std::array<std::array<double, kTaps + 1>, kSamplers> ends_{};
    std::array<double, kSamplers> skew_{};
};

}  // namespace ksim
