#include "tdc/tdc_hit.h"

#include <cmath>

namespace ksim {

namespace {

struct Edge {
    int64_t period;
    double phase;
};

// A time after the counter's origin as hi + lo: hi, the ns count less its low 20 bits, is a
// multiple of 2^20 ns of at most 44 bits whose ps still fit a double's 53 exactly; lo, under
// 2^20 ns, keeps its rounding far below a fs.
struct Time {
    double hi;
    double lo;
};

constexpr int64_t kLowNs = int64_t{1} << 20;

Time split(int64_t ns, double ps) {
    const int64_t low = ns % kLowNs;  // keeps the sign: near the origin, hi is 0
    return {static_cast<double>(ns - low) * 1000, static_cast<double>(low) * 1000 + ps};
}

// The whole periods of an exact time and what is left of it: the quotient may be a few periods
// off (it is still an integer), and fma takes them off with one rounding, at the size of the
// few periods that are left.
struct Periods {
    int64_t n;
    double rest;
};

Periods whole_periods(double t, double period) {
    const double n = std::floor(t / period);
    return {static_cast<int64_t>(n), std::fma(-n, period, t)};
}

// The edge `lo` after `coarse`'s whole periods.
Edge locate(const Periods& coarse, double lo, double period) {
    const double x = coarse.rest + lo;
    double n = std::floor(x / period);
    double phase = std::fma(-n, period, x);
    // The quotient's rounding can leave the phase just outside the period.
    if (phase >= period) {
        n += 1;
        phase -= period;
    }
    if (phase < 0) {
        n -= 1;
        phase += period;
        if (phase >= period) {  // so close below the period's start that it rounds to it
            n += 1;
            phase = 0;
        }
    }
    return {coarse.n + static_cast<int64_t>(n), phase};
}

uint64_t saturated(int64_t value, unsigned bits) {
    const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    if (value <= 0) return 0;
    return static_cast<uint64_t>(value) > max ? max : static_cast<uint64_t>(value);
}

}  // namespace

TdcHit measure_pulse(const Pulse& pulse, const CoarseClock& clock, const FineLine& rise,
                     const FineLine& fall, const TdcLayout& layout) {
    const Time t = split(pulse.slot_start_ns - clock.origin_ns, pulse.offset_ps - clock.offset_ps);
    const Periods coarse = whole_periods(t.hi, clock.period_ps);
    const Edge r = locate(coarse, t.lo, clock.period_ps);
    const Edge f = locate(coarse, t.lo + pulse.width_ps, clock.period_ps);
    TdcFields fields;
    fields.fine_time = rise.code(r.phase);
    fields.fine_width = fall.code(f.phase);
    // The counter's bits wrap; two's complement keeps that right before the origin too.
    fields.coarse_time = static_cast<uint64_t>(r.period);
    fields.coarse_width = saturated(f.period - r.period, layout.coarse_width_bits);
    // The source's time is a truth column only: a double's resolution there is enough.
    const double source =
        static_cast<double>(pulse.slot_start_ns) * 1000 + (pulse.offset_ps - pulse.jitter_ps);
    return {pack_tdc_word(layout, fields), t.hi + t.lo, pulse.width_ps, source, pulse.jitter_ps};
}

}  // namespace ksim
