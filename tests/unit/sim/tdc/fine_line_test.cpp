// The TDC's delay lines: codes that follow the phase and cover the period, coverage that
// depends on the sampling frequency the way the two implementations' tests expect, and lines
// drawn from the seed.
#include "tdc/fine_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bin_tests.h"
#include "profile/profile.h"
#include "tdc/conservative_line.h"
#include "tdc/liberal_line.h"

namespace {

using ksim::FineLine;

constexpr uint64_t kSeed = 1;

struct Lines {
    Lines(const char* profile, uint64_t seed) {
        const auto layout = ksim::TdcLayout::from_profile(*ksim::builtin_profile(profile));
        for (unsigned c = 0; c < layout.channels; ++c) {
            for (const bool falling : {false, true}) {
                owned.push_back(ksim::make_fine_line(layout, seed, c, falling));
                lines.push_back(owned.back().get());
            }
        }
    }
    void set_mhz(double mhz) {
        for (auto& l : owned) l->set_period(1e6 / mhz);
    }
    std::vector<std::unique_ptr<FineLine>> owned;
    std::vector<const FineLine*> lines;
};

TEST(SimFineLine, CodesFollowThePhaseAndTheirWidthsSumToThePeriod) {
    for (const char* profile : {"default", "tdc_conservative"}) {
        Lines set(profile, kSeed);
        for (const double mhz : {20.0, 60.0, 100.0, 183.0, 200.0, 333.0, 500.0}) {
            SCOPED_TRACE(testing::Message() << profile << " at " << mhz << " MHz");
            set.set_mhz(mhz);
            for (const FineLine* l : set.lines) {
                const double period = 1e6 / mhz;
                double sum = 0;
                for (size_t k = 0; k < l->codes(); ++k) {
                    ASSERT_GE(l->width(k), 0) << "code " << k;
                    sum += l->width(k);
                }
                EXPECT_NEAR(sum, period, 1e-6);
                // Walking the period, the code never goes back and each code lasts its width.
                std::vector<double> seen(l->codes(), 0);
                unsigned previous = 0;
                constexpr int kSteps = 20000;
                for (int i = 0; i < kSteps; ++i) {
                    const unsigned code = l->code((i + 0.5) * period / kSteps);
                    ASSERT_LT(code, l->codes());
                    ASSERT_GE(code, previous);
                    previous = code;
                    seen[code] += period / kSteps;
                }
                for (size_t k = 0; k < l->codes(); ++k) {
                    ASSERT_NEAR(seen[k], l->width(k), 2 * period / kSteps) << "code " << k;
                }
            }
        }
    }
}

// Sampler i - 1's window runs into sampler i's by its length less a quarter period (and the
// skews): that is the time of the overlap group between them, or nothing.
TEST(SimFineLine, LiberalOverlapGroupsLastWhatTheSamplersReachBeyondAQuarterPeriod) {
    for (const uint64_t line : {0u, 5u}) {
        ksim::LiberalLine l(kSeed, line);
        for (const double mhz : {100.0, 170.0, 185.0, 200.0, 250.0}) {
            SCOPED_TRACE(testing::Message() << "line " << line << " at " << mhz << " MHz");
            const double quarter = 1e6 / mhz / 4;
            l.set_period(4 * quarter);
            for (unsigned i = 0; i < 4; ++i) {
                const unsigned before = (i + 3) % 4;
                const double expected =
                    std::max(0.0, l.sampler_length(before) - quarter + l.skew(before) - l.skew(i));
                double group = 0;
                for (unsigned k = 64 * i; k < 64 * i + 32; ++k) group += l.width(k);
                EXPECT_NEAR(group, expected, 1e-6) << "overlap into sampler " << i;
            }
        }
    }
}

// A period the samplers cannot cover leaves each sampler's last code wide; a short one gives
// every overlap stage two codes.
TEST(SimFineLine, LiberalGapsWidenASamplersLastCode) {
    ksim::LiberalLine l(kSeed, 2);
    l.set_period(1e6 / 100);
    const double quarter = 2500;
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_GT(l.width(64 * i + 63),
                  quarter - l.sampler_length(i) - 2 * ksim::LiberalLine::kMaxSkewPs);
    }
    l.set_period(1e6 / 250);
    unsigned overlap_codes = 0;
    unsigned sampler_codes = 0;
    for (unsigned k = 0; k < 256; ++k) {
        if (l.width(k) > 0) ++((k / 32) % 2 == 0 ? overlap_codes : sampler_codes);
    }
    EXPECT_GT(overlap_codes, 0u);
    EXPECT_GT(sampler_codes, overlap_codes / 2);
}

// The first codes are the taps beyond one period: none while the line is shorter than the
// period (all it cannot reach reads as code 0), more the shorter the period.
TEST(SimFineLine, ConservativeClearanceGrowsWithTheFrequency) {
    ksim::ConservativeLine l(kSeed, 3);
    // 1 ns more than the line: code 0 takes that and its own tap, every other code one tap.
    l.set_period(l.length() + 1000);
    EXPECT_GT(l.width(0), 1000);
    EXPECT_LT(l.width(0), 1200);
    for (unsigned k = 1; k < 64; ++k) EXPECT_LT(l.width(k), 200) << k;
    unsigned previous = 0;
    for (double mhz = 150; mhz <= 400; mhz += 10) {
        l.set_period(1e6 / mhz);
        unsigned empty = 0;
        while (empty < 64 && l.width(empty) == 0) ++empty;
        EXPECT_GE(empty, previous) << mhz << " MHz";
        previous = empty;
    }
    EXPECT_GT(previous, 10u);
}

// With the limits people use, the built-in boards' TDCs fail the scan's first steps and pass
// somewhere between 150 and 220 MHz.
TEST(SimFineLine, BuiltInBoardsPassTheirTestFromAFrequencyWithinTheUsualScan) {
    for (const uint64_t seed : {1u, 2u, 17u}) {
        SCOPED_TRACE(seed);
        Lines liberal("default", seed);
        Lines conservative("tdc_conservative", seed);
        auto liberal_passes = [&](double mhz, double min_overlap) {
            liberal.set_mhz(mhz);
            return tdc_test::smallest_overlap(liberal.lines) >= min_overlap;
        };
        auto conservative_passes = [&](double mhz, unsigned min_clearance) {
            conservative.set_mhz(mhz);
            const tdc_test::Conservative r = tdc_test::conservative_result(conservative.lines);
            return r.clearance >= min_clearance && r.max_bin <= 200 && r.max_stdev < 100;
        };
        for (const double limit : {20.0, 50.0}) {
            EXPECT_FALSE(liberal_passes(100, limit));
            EXPECT_FALSE(liberal_passes(150, limit));
            EXPECT_TRUE(liberal_passes(220, limit));
            EXPECT_TRUE(liberal_passes(300, limit));
        }
        for (const unsigned limit : {1u, 3u}) {
            EXPECT_FALSE(conservative_passes(100, limit));
            EXPECT_FALSE(conservative_passes(150, limit));
            EXPECT_TRUE(conservative_passes(220, limit));
            EXPECT_TRUE(conservative_passes(300, limit));
        }
    }
}

TEST(SimFineLine, LinesAreDrawnFromTheSeedPerChannelAndEdge) {
    auto widths = [](const char* profile, uint64_t seed) {
        Lines set(profile, seed);
        set.set_mhz(200);
        std::vector<std::vector<double>> all;
        for (const FineLine* l : set.lines) {
            std::vector<double> w;
            for (size_t k = 0; k < l->codes(); ++k) w.push_back(l->width(k));
            all.push_back(w);
        }
        return all;
    };
    for (const char* profile : {"default", "tdc_conservative"}) {
        SCOPED_TRACE(profile);
        const auto a = widths(profile, 9);
        EXPECT_EQ(a, widths(profile, 9));
        EXPECT_NE(a, widths(profile, 10));
        for (size_t i = 0; i < a.size(); ++i) {
            for (size_t j = i + 1; j < a.size(); ++j) EXPECT_NE(a[i], a[j]) << i << " " << j;
        }
    }
}

}  // namespace
