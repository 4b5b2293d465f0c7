// How the TDC measures one pulse. The coarse counter counts periods of the PLL's output from
// its origin (the PLL's lock or the last coarse counter reset, shifted by the PLL's phase
// steps) and wraps at 2^ct; each edge's phase within its period gives its line's fine code.
// COARSE_TIME is the rising edge's period, COARSE_WIDTH the periods from the rising to the
// falling edge's, held at 2^cw - 1 when the pulse is longer (the width counter saturates).
#pragma once

#include <cstdint>

#include "tdc/fine_line.h"
#include "tdc/pulse_trains.h"
#include "tdc/tdc_layout.h"

namespace ksim {

struct CoarseClock {
    double period_ps = 0;
    int64_t origin_ns = 0;
    double offset_ps = 0;  // the edges' shift after the origin
};

struct TdcHit {
    uint64_t word = 0;
    double rise_ps = 0;  // rising edge after the coarse counter's origin
    double width_ps = 0;
    double source_ps = 0;  // the source's rising edge after the emulated epoch, without jitter
    double jitter_ps = 0;  // how late the board saw it: rise = source + jitter - origin
};

// `rise` and `fall` are laid out for the clock's period.
TdcHit measure_pulse(const Pulse& pulse, const CoarseClock& clock, const FineLine& rise,
                     const FineLine& fall, const TdcLayout& layout);

}  // namespace ksim
