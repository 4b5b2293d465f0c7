#include "tdc/tdc_hit.h"

#include <cmath>

namespace ksim {

namespace {

struct Edge {
    int64_t period;
    double phase;
};

// Long double keeps sub-ps phases however long the counter has run.
Edge locate(long double t_ps, double period_ps) {
    const long double period = period_ps;
    long double n = std::floor(t_ps / period);
    long double phase = t_ps - n * period;
    if (phase >= period) {
        n += 1;
        phase -= period;
    }
    if (phase < 0) phase = 0;
    return {static_cast<int64_t>(n), static_cast<double>(phase)};
}

uint64_t saturated(int64_t value, unsigned bits) {
    const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    if (value <= 0) return 0;
    return static_cast<uint64_t>(value) > max ? max : static_cast<uint64_t>(value);
}

}  // namespace

TdcHit measure_pulse(const Pulse& pulse, const CoarseClock& clock, const FineLine& rise,
                     const FineLine& fall, const TdcLayout& layout) {
    const long double t = static_cast<long double>(pulse.slot_start_ns - clock.origin_ns) * 1000 +
                          (pulse.offset_ps - clock.offset_ps);
    const Edge r = locate(t, clock.period_ps);
    const Edge f = locate(t + pulse.width_ps, clock.period_ps);
    TdcFields fields;
    fields.fine_time = rise.code(r.phase);
    fields.fine_width = fall.code(f.phase);
    // The counter's bits wrap; two's complement keeps that right before the origin too.
    fields.coarse_time = static_cast<uint64_t>(r.period);
    fields.coarse_width = saturated(f.period - r.period, layout.coarse_width_bits);
    const long double source =
        static_cast<long double>(pulse.slot_start_ns) * 1000 + (pulse.offset_ps - pulse.jitter_ps);
    return {pack_tdc_word(layout, fields), static_cast<double>(t), pulse.width_ps,
            static_cast<double>(source), pulse.jitter_ps};
}

}  // namespace ksim
