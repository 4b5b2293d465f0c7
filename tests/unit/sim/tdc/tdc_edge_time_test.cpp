// Where a pulse's edges fall on the coarse counter: the period and the phase within it stay exact
// (n exactly, the phase within a fs) however long the counter has run, and before its origin.
// The truth is worked out in 128-bit integers, since even a long double loses the ps after a
// few hours of counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tdc/tdc_hit.h"

namespace {

__extension__ typedef __int128 Int128;

constexpr int kScale = 56;  // the reference counts 2^-56 ps
constexpr double kTolerancePs = 1e-3;

Int128 scaled(double ps) {
    const double x = std::ldexp(ps, kScale);
    EXPECT_EQ(x, std::trunc(x)) << ps << " ps is not a multiple of 2^-56 ps";
    return static_cast<Int128>(x);
}

struct Truth {
    long double t_ps;
    int64_t n;
    long double phase_ps;
};

// The edge at ns * 1000 + ps + more_ps after the origin on a counter of `period_ps`.
Truth truth(int64_t ns, double ps, double period_ps, double more_ps = 0) {
    const Int128 t =
        static_cast<Int128>(ns) * 1000 * (Int128{1} << kScale) + scaled(ps) + scaled(more_ps);
    const Int128 period = scaled(period_ps);
    Int128 n = t / period;
    if (n * period > t) --n;  // division truncates; the counter floors
    return {std::ldexp(static_cast<long double>(t), -kScale), static_cast<int64_t>(n),
            std::ldexp(static_cast<long double>(t - n * period), -kScale)};
}

// Four codes, the second from 1e-3 ps before the expected phase to 1e-3 ps after it: the edge
// gets code 1 exactly when its phase is that close.
struct ProbeLine : ksim::FineLine {
    ProbeLine(double period, long double phase) : FineLine(4), phase_(phase) { set_period(period); }
    void code_starts(double period, std::vector<double>& starts) const override {
        starts = {0, static_cast<double>(phase_ - kTolerancePs),
                  static_cast<double>(phase_ + kTolerancePs), period};
    }
    long double phase_;
};

constexpr int64_t kDayNs = 86'400'000'000'000;

TEST(SimTdcEdgeTime, PeriodAndPhaseStayExactForLongRunsAndBeforeTheOrigin) {
    struct Case {
        const char* name;
        int64_t ns;  // slot start less the origin
        double ps;   // edge after the slot start, less the clock's offset
        double width_ps;
        double period_ps;
    };
    const double mhz190 = 1e6 / 190;
    const double mhz183 = 1e6 / 183;
    std::vector<Case> cases = {
        {"at the origin", 0, 0, 2'000, mhz190},
        {"first periods", 1234, 567.25, 10'000, mhz190},
        {"shifted back before the slot", 3, -2'999.5, 2'000, 2'000},
        {"an hour", 3'600'000'000'000 + 17, 123'456.789, 39'999.9, mhz183},
        {"200 days", 200 * kDayNs + 999'999, 987'654.321, 17'000.5, mhz190},
        {"200 days, slowest clock", 200 * kDayNs + 1, 0.3, 40'000, 50'000},
        {"a year, fastest clock", 365 * kDayNs + 77, 999'999'999.9, 2'000, 2'000},
        {"10 years", 3652 * kDayNs + 12'345, 4'242.42, 33'333.3, mhz183},
        {"just before the origin", -1, 10, 100, mhz190},
        {"an hour before the origin", -3'600'000'000'000 - 5, 0.25, 25'000, mhz183},
        {"200 days before the origin", -200 * kDayNs - 3, 777.75, 5'000, mhz190},
    };
    // Edges 1e-5 ps after a period starts and before it ends, at the origin and far from it.
    for (const int64_t ns : {int64_t{0}, 200 * kDayNs + 31, -200 * kDayNs - 7, int64_t{-1}}) {
        for (const double period : {mhz190, 2'000.0}) {
            const long double to_next = period - truth(ns, 0, period).phase_ps;
            cases.push_back({"just after a period starts", ns, static_cast<double>(to_next + 1e-5L),
                             2'000, period});
            cases.push_back({"just before a period ends", ns, static_cast<double>(to_next - 1e-5L),
                             2'000, period});
        }
    }

    ksim::TdcLayout layout;
    layout.channels = 1;
    layout.fine_bits = 2;
    layout.coarse_width_bits = 4;
    layout.coarse_time_bits = 56;
    const uint64_t ct_mask = (uint64_t{1} << 56) - 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ": " << c.ns << " ns + " << c.ps
                                        << " ps, period " << c.period_ps << " ps");
        // The origin and the clock's offset shift the time as the slot and the pulse's offset
        // do; the offsets' difference is what the pulse is measured with.
        const int64_t origin_ns = 5'000'000;
        const ksim::CoarseClock clock{c.period_ps, origin_ns, 250};
        const ksim::Pulse pulse{c.ns + origin_ns, c.ps + 250, c.width_ps};
        const double ps = pulse.offset_ps - clock.offset_ps;
        const Truth rise = truth(c.ns, ps, c.period_ps);
        const Truth fall = truth(c.ns, ps, c.period_ps, c.width_ps);
        ASSERT_LE(fall.n - rise.n, 15) << "the width counter would saturate";
        const ProbeLine rise_line(c.period_ps, rise.phase_ps);
        const ProbeLine fall_line(c.period_ps, fall.phase_ps);

        const ksim::TdcHit hit = ksim::measure_pulse(pulse, clock, rise_line, fall_line, layout);
        const ksim::TdcFields fields = ksim::unpack_tdc_word(layout, hit.word);
        EXPECT_EQ(fields.coarse_time, static_cast<uint64_t>(rise.n) & ct_mask)
            << "rise in period " << rise.n;
        EXPECT_EQ(fields.coarse_width, static_cast<uint64_t>(fall.n - rise.n));
        EXPECT_EQ(fields.fine_time, 1u) << "rise phase not within 1e-3 ps of " << rise.phase_ps;
        EXPECT_EQ(fields.fine_width, 1u) << "fall phase not within 1e-3 ps of " << fall.phase_ps;
        // The edge's time itself only as close as a double can hold it.
        const long double t = rise.t_ps;
        EXPECT_LE(std::abs(hit.rise_ps - t),
                  std::max<long double>(kTolerancePs, std::abs(t) * 0x1p-52L));
    }
}

}  // namespace
