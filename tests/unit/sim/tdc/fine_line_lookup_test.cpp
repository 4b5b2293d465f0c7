// A delay line's code for a phase is the number of code starts after the first that the phase
// has reached: the same answer as a binary search over the starts, for the board's lines at
// every period and for lines whose starts bunch up, repeat or run past the period.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "profile/profile.h"
#include "tdc/fine_line.h"

namespace {

using ksim::FineLine;

unsigned searched(const FineLine& l, double phase) {
    std::vector<double> starts;
    for (size_t k = 1; k < l.codes(); ++k) starts.push_back(l.start(k));
    return static_cast<unsigned>(std::upper_bound(starts.begin(), starts.end(), phase) -
                                 starts.begin());
}

// Random phases over the period, every start, the doubles on either side of it, and the
// period's ends.
void expect_codes_as_searched(const FineLine& l, std::mt19937_64& rng) {
    const double period = l.period_ps();
    std::vector<double> phases = {0, std::nextafter(period, 0.0)};
    std::uniform_real_distribution<double> uniform(0, period);
    for (int i = 0; i < 2000; ++i) phases.push_back(uniform(rng));
    for (size_t k = 0; k < l.codes(); ++k) {
        const double s = l.start(k);
        for (const double p : {std::nextafter(s, -1.0), s, std::nextafter(s, 2 * period)}) {
            if (p >= 0 && p < period) phases.push_back(p);
        }
    }
    for (const double p : phases) {
        ASSERT_EQ(l.code(p), searched(l, p)) << "phase " << p << " of " << period << " ps";
    }
}

TEST(SimFineLineLookup, BoardLinesGiveTheSearchedCodeAtEveryPeriod) {
    std::mt19937_64 rng(7);
    for (const char* profile : {"default", "tdc_conservative"}) {
        const auto layout = ksim::TdcLayout::from_profile(*ksim::builtin_profile(profile));
        for (const uint64_t seed : {1u, 99u}) {
            for (unsigned c = 0; c < layout.channels; ++c) {
                for (const bool falling : {false, true}) {
                    const std::unique_ptr<FineLine> l =
                        ksim::make_fine_line(layout, seed, c, falling);
                    // Short periods the line covers with room, long ones it leaves partly
                    // uncovered, and back to an earlier one.
                    for (const double mhz :
                         {190.0, 20.0, 60.0, 183.0, 200.0, 333.3, 500.0, 190.0}) {
                        SCOPED_TRACE(testing::Message()
                                     << profile << " seed " << seed << " line " << 2 * c + falling
                                     << " at " << mhz << " MHz");
                        l->set_period(1e6 / mhz);
                        expect_codes_as_searched(*l, rng);
                    }
                }
            }
        }
    }
}

// Starts given as they are: set_period keeps them in order and within the period.
struct GivenLine : FineLine {
    explicit GivenLine(std::vector<double> starts)
        : FineLine(starts.size()), starts_(std::move(starts)) {}
    void code_starts(double, std::vector<double>& starts) const override { starts = starts_; }
    std::vector<double> starts_;
};

TEST(SimFineLineLookup, BunchedRepeatedAndClampedStartsGiveTheSearchedCode) {
    const double period = 5263.157894736842;
    std::vector<std::vector<double>> cases = {
        {0},
        {0, 0, 0, 0},                              // every code but the last empty
        {0, 1e-9, 2e-9, 3e-9, period / 2},         // a bunch at the period's start
        {0, 100, 100, 100, 100, 4000, 4000.5},     // repeated starts
        {0, 2000, 1000, 6000, 7000, 8000},         // out of order, past the period
        {0, period, period, period},               // nothing after code 0
        {0, std::nextafter(period, 0.0), period},  // a code one double wide at the end
    };
    // 256 codes all within one cell's width, in the middle of the period.
    std::vector<double> dense(256);
    for (size_t k = 1; k < dense.size(); ++k) dense[k] = 2500 + 1e-3 * static_cast<double>(k);
    cases.push_back(dense);
    std::mt19937_64 rng(11);
    for (const auto& starts : cases) {
        SCOPED_TRACE(testing::Message() << starts.size() << " codes, second start "
                                        << (starts.size() > 1 ? starts[1] : 0));
        GivenLine l(starts);
        l.set_period(period);
        expect_codes_as_searched(l, rng);
    }
}

}  // namespace
