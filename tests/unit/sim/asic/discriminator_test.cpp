// The emulated discriminators against their truth: the duty-cycle meter reads exactly 0 or the
// whole window away from a transition and Phi within its window noise near one, the coarse
// setting scales the transitions, the pulse counter shows the noise peak and the dark-count
// staircase, stays silent when nothing reaches it, integrates a change within a window,
// saturates, and everything repeats for a seed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "asic/discriminator_model.h"
#include "asic/pulse_counter.h"
#include "asic_bench.h"

namespace {

using asic_test::AsicBench;
using ksim::DiscriminatorModel;
using ksim::PulseCounter;
using ksim::Transition;

// One count window in seconds, turning a rate in Hz into counts per window: 1 kHz gives about
// 10.5.
constexpr double kCountWindowS = 0.01048576;
constexpr uint16_t kMeterWindow = 390;  // 99840 cycles, about 1 ms
// The reading when the output is high for the whole window.
constexpr uint32_t kMeterCycles = kMeterWindow * 256;

// Φ through the complementary error function; Φ(0) = 0.5.
double standard_normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// A Poisson mean over `windows` matches `expected` within its statistics and a small bias.
void expect_mean_count(double mean, double expected, int windows, const std::string& what) {
    // Four standard errors of a Poisson mean, sqrt(expected / windows), plus 3 % of expected for
    // bias: 100 expected over 25 windows allows 4 × 2 + 3 = 11.
    const double tolerance = 4 * std::sqrt(expected / windows) + 0.03 * expected;
    EXPECT_NEAR(mean, expected, tolerance) << what;
}

TEST(SimDiscriminatorTruth, WholeTransitionsFitAtCoarse63AndPowerOnAndLeaveAtCoarse0) {
    const unsigned power_on_coarse =
        ksim::DiscriminatorSettings::of(asic_test::AsicModel()).time_coarse;
    ASSERT_EQ(power_on_coarse,
              ksim::DiscriminatorSettings::of(asic_test::AsicModel()).trigger_coarse);
    // A transition fits when its baseline ±8 noise lies within the fine codes 0 to 63.
    const auto inside = [](const Transition& t) {
        return t.baseline - 8 * t.noise >= 0 && t.baseline + 8 * t.noise <= 63;
    };
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        const DiscriminatorModel m(seed);
        EXPECT_TRUE(inside(m.cluster()));
        int above_at_coarse0 = 0;
        for (int ch = 0; ch < 16; ++ch) {
            for (const unsigned coarse : {63u, power_on_coarse}) {
                EXPECT_TRUE(inside(m.time(ch, coarse))) << "time " << ch << " coarse " << coarse;
                EXPECT_TRUE(inside(m.trigger(ch, coarse))) << "trigger " << ch;
            }
            above_at_coarse0 += m.time(ch, 0).baseline > 63;
        }
        // At coarse 0 at least one channel's time baseline must lie above the highest code.
        EXPECT_GT(above_at_coarse0, 0);
    }
}

class SimDiscriminatorTest : public testing::Test, protected AsicBench {
  protected:
    // The fine code of a channel's time discriminator at a height h above its baseline.
    unsigned code_at_height(int ch, unsigned coarse, double h) const {
        // Height h above the baseline maps to code baseline − h, rounded to the nearest code.
        return unsigned(std::lround(truth().time(ch, coarse).baseline - h));
    }
    // Only channel ch's time output reaches the counter, at this fine code.
    void count_channel(int ch, unsigned code) {
        // Other channels go to code 0 and only ch's time output is enabled; MISC bit 0x10 with ch
        // in the low bits routes it to the counter, and clearing that bit silences it.
        set_all_fine(0);
        set_time_fine(ch, code);
        set_time_out_enable(uint16_t(1u << ch));
        write_misc(uint16_t(0x10 | ch));
    }
    // The first fine code whose duty cycle reaches one half, 64 when none does.
    unsigned scanned_time_transition(int ch) {
        // Needs the meter already on the time source; leaves the channel at the code found, so
        // callers set it back.
        for (unsigned code = 0; code < 64; ++code) {
            set_time_fine(ch, code);
            if (measure(kMeterWindow) * 2 >= kMeterCycles) return code;
        }
        return 64;
    }
};

TEST_F(SimDiscriminatorTest, MeterReadsExactlyNothingOrTheWholeWindowAwayFromTransitions) {
    // With transitions at least 8 noise inside codes 0 to 63 at coarse 63, codes 0 and 63 each lie
    // wholly on one side, so readings are exactly 0 or the whole window.
    set_time_coarse(63);
    set_trigger_coarse(63);
    const std::vector<std::pair<unsigned, std::function<void(unsigned)>>> sources = {
        {3, [this](unsigned code) { set_time_fine(5, code); }},
        {2, [this](unsigned code) { set_trigger_fine(5, code); }},
        {0, [this](unsigned code) { set_cluster_fine(code); }},
    };
    for (const auto& [source, set_code] : sources) {
        SCOPED_TRACE(source);
        set_all_fine(0);
        set_cluster_fine(0);
        // MISC bits 6-7 choose the meter's source: 3 time, 2 trigger, 0 cluster and 1 external.
        write_misc(uint16_t(source << 6));
        EXPECT_EQ(measure(kMeterWindow), 0u);
        set_code(63);
        EXPECT_EQ(measure(kMeterWindow), kMeterCycles);
        if (source != 0) {
            app.set_dead(5, true);  // the cluster discriminator is no channel's
            EXPECT_EQ(measure(kMeterWindow), 0u);
            app.set_dead(5, false);
        }
    }
    set_all_fine(63);
    set_cluster_fine(63);
    write_misc(1 << 6);  // external: nothing arrives
    EXPECT_EQ(measure(kMeterWindow), 0u);
}

TEST_F(SimDiscriminatorTest, NearTheBaselineTheMeterFollowsPhiWithinItsWindowNoise) {
    set_time_coarse(63);
    set_all_fine(0);
    write_misc(3 << 6);
    // 3900 × 256 = 998400 cycles, about 10 ms at the 10 ns a cycle that cycles × 10 assumes below.
    constexpr uint16_t window = 3900;  // about 10 ms
    constexpr double cycles = window * 256.0;
    constexpr int repeats = 20;
    for (int ch = 0; ch < 16; ++ch) {
        SCOPED_TRACE(ch);
        const Transition t = truth().time(ch, 63);
        const unsigned code = code_at_height(ch, 63, 0);
        // The expected duty cycle at the code nearest the baseline; rounding moves the code by at
        // most half a code.
        const double p = standard_normal_cdf((code - t.baseline) / t.noise);
        // Samples are correlated over kMeterCorrelationNs, so a window of cycles × 10 ns gives a
        // binomial spread of sqrt(p(1 − p) × correlation / duration).
        const double sigma = std::sqrt(p * (1 - p) * ksim::kMeterCorrelationNs / (cycles * 10));
        set_time_fine(ch, code);
        double sum = 0;
        double squares = 0;
        for (int i = 0; i < repeats; ++i) {
            const double d = measure(window) / cycles;
            sum += d;
            squares += d * d;
        }
        set_time_fine(ch, 0);
        const double mean = sum / repeats;
        // Sample standard deviation with n − 1; the mean must lie within five standard errors plus
        // one cycle, and the spread within 0.5 to 2 sigma.
        const double spread = std::sqrt((squares - repeats * mean * mean) / (repeats - 1));
        EXPECT_NEAR(mean, p, 5 * sigma / std::sqrt(repeats) + 1 / cycles);
        EXPECT_GT(spread, 0.5 * sigma);
        EXPECT_LT(spread, 2 * sigma);
    }
}

TEST_F(SimDiscriminatorTest, LowerCoarseMovesTransitionsUpByTheLsbRatio) {
    set_all_fine(0);
    write_misc(3 << 6);
    for (const unsigned coarse : {63u, 45u, 30u}) {
        set_time_coarse(coarse);
        // Transitions scale by (63 + 20) / (coarse + 20): 83/65 ≈ 1.28 at coarse 45 and 83/50 =
        // 1.66 at coarse 30.
        const double ratio = (63 + 20.0) / (coarse + 20.0);
        for (const int ch : {0, 6, 13}) {
            SCOPED_TRACE(testing::Message() << "coarse " << coarse << " channel " << ch);
            const Transition at63 = truth().time(ch, 63);
            const Transition now = truth().time(ch, coarse);
            EXPECT_NEAR(now.baseline, at63.baseline * ratio, 1e-9);
            EXPECT_NEAR(now.noise, at63.noise * ratio, 1e-9);
            EXPECT_NEAR(truth().gain(ch, coarse), truth().sipm(ch).gain63 * ratio, 1e-9);
            // The first code reaching half duty must land within one code of the scaled baseline.
            EXPECT_NEAR(scanned_time_transition(ch), at63.baseline * ratio, 1.0);
            set_time_fine(ch, 0);
        }
    }
}

// Half a gain above the baseline counts every dark pulse, 1.5 gains only pulses with crosstalk,
// and at the baseline noise crossings add to dark pulses.
TEST_F(SimDiscriminatorTest, CounterShowsTheNoisePeakAndTheDarkCountStaircase) {
    set_time_coarse(63);
    for (const int ch : {1, 8, 14}) {
        SCOPED_TRACE(ch);
        const Transition t = truth().time(ch, 63);
        const ksim::Sipm& sipm = truth().sipm(ch);
        const double gain = truth().gain(ch, 63);

        count_channel(ch, code_at_height(ch, 63, gain / 2));
        expect_mean_count(mean_count(30), sipm.dark_rate_hz * kCountWindowS, 30, "1 p.e.");

        const unsigned two_pe = code_at_height(ch, 63, 1.5 * gain);
        // The two-p.e. code must lie below the baseline for this level to mean anything.
        ASSERT_LT(two_pe, t.baseline);
        count_channel(ch, two_pe);
        expect_mean_count(mean_count(100), sipm.dark_rate_hz * sipm.crosstalk * kCountWindowS, 100,
                          "2 p.e.");

        const unsigned at_baseline = code_at_height(ch, 63, 0);
        const double h = t.baseline - at_baseline;
        // Rice's rate of noise crossings, kNoiseRateHz × exp(−h² / 2σ²), with h the offset between
        // the baseline and its nearest code.
        const double rice =
            DiscriminatorModel::kNoiseRateHz * std::exp(-h * h / 2 / t.noise / t.noise);
        // Dark pulses are weighted by 1 − Φ(−h / noise), one half when h is 0.
        const double below = 1 - standard_normal_cdf(-h / t.noise);
        count_channel(ch, at_baseline);
        expect_mean_count(mean_count(20), (rice + sipm.dark_rate_hz * below) * kCountWindowS, 20,
                          "baseline");
    }
}

TEST_F(SimDiscriminatorTest, CounterCountsNothingWhenNoPulseReachesIt) {
    set_time_coarse(63);
    constexpr int ch = 4;
    // Half a gain above the baseline, where dark pulses count.
    const unsigned plateau = code_at_height(ch, 63, truth().gain(ch, 63) / 2);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"time output disabled", [&] { set_time_out_enable(0xFFFF & ~(1u << ch)); }},
        {"monitor disabled", [&] { write_misc(ch); }},
        {"dead channel", [&] { app.set_dead(ch, true); }},
        {"output stuck high", [&] { set_time_fine(ch, 63); }},
    };
    for (const auto& [name, silence] : cases) {
        SCOPED_TRACE(name);
        count_channel(ch, plateau);
        // Each case first shows that the channel counts at all.
        EXPECT_GT(mean_count(1), 0);
        silence();
        // The window in which the silencing happened is discarded; the next five whole windows
        // must read 0.
        finish_count_window();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(finish_count_window(), 0);
        // Undoes the dead case; count_channel restores fine code, enable mask and MISC when the
        // next case begins.
        app.set_dead(ch, false);
    }
}

TEST_F(SimDiscriminatorTest, ChangeWithinAWindowCountsEachRateForItsTime) {
    set_time_coarse(63);
    constexpr int ch = 9;
    const unsigned plateau = code_at_height(ch, 63, truth().gain(ch, 63) / 2);
    // Half a window at the plateau: dark rate × window / 2 counts.
    const double half_window = truth().sipm(ch).dark_rate_hz * kCountWindowS / 2;
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"threshold", [&] { set_time_fine(ch, 63); }},
        {"routing", [&] { write_misc(0x10 | (ch + 1)); }},
    };
    constexpr int windows = 30;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        count_channel(ch, plateau);
        // Ends the open window so the loop starts on a boundary.
        finish_count_window();
        double sum = 0;
        for (int i = 0; i < windows; ++i) {
            // Restores the counting setup at each window start, undoing the previous change.
            count_channel(ch, plateau);
            time.advance_host_ns(PulseCounter::kWindowNs / 2);
            change();
            sum += finish_count_window();
        }
        expect_mean_count(sum / windows, half_window, windows, name);
    }
}

TEST(SimPulseCounter, SaturatesIntegratesAcrossCallsAndKeepsTheLastWindowOfThoseMissed) {
    constexpr int64_t w = PulseCounter::kWindowNs;
    PulseCounter counter(3);
    // restart(0) opens the first window at 0, and each advance(t, rate) counts at that rate up to
    // time t.
    counter.restart(0);
    // 1e7 Hz over one window is about 104858 counts, which must saturate at kMaxCount.
    counter.advance(w, 1e7);
    EXPECT_EQ(counter.windows(), 1u);
    EXPECT_EQ(counter.last_count(), PulseCounter::kMaxCount);
    // The first half of window 2 counts at rate 0.
    counter.advance(w + w / 2, 0);
    counter.advance(4 * w + w / 4, 1e6);  // windows 2-4 end; the 4th ran at 1 MHz throughout
    EXPECT_EQ(counter.windows(), 4u);
    const double full = 1e6 * kCountWindowS;
    // full ≈ 10486 counts; of windows 2-4 ending in one call only window 4's count is kept.
    EXPECT_NEAR(counter.last_count(), full, 5 * std::sqrt(full));
    counter.advance(5 * w, 0);  // a quarter at 1 MHz, then nothing
    EXPECT_EQ(counter.windows(), 5u);
    // Window 5 had 1 MHz only for 4w to 4.25w, from the previous call: about 2621 counts.
    EXPECT_NEAR(counter.last_count(), full / 4, 5 * std::sqrt(full / 4));
}

// The truth and every reading repeat for a seed; another seed gives another board.
TEST(SimDiscriminatorSeed, SameSeedSameTruthAndReadingsOtherSeedOtherBoard) {
    const auto readings = [](AsicBench& b) {
        std::vector<double> r;
        for (int ch = 0; ch < 16; ++ch) {
            const Transition t = b.truth().time(ch, 40);
            const ksim::Sipm& s = b.truth().sipm(ch);
            r.insert(r.end(), {t.baseline, t.noise, b.truth().trigger(ch, 40).baseline,
                               s.dark_rate_hz, s.crosstalk, s.gain63});
        }
        // 16 × 6 truth values and the cluster baseline, 97 in all, before the readings.
        r.push_back(b.truth().cluster().baseline);
        const unsigned code = unsigned(std::lround(b.truth().time(2, 40).baseline));
        b.write_misc(3 << 6);
        b.set_all_fine(0);
        b.set_time_fine(2, code);
        // Three meter readings, then three counter readings, at the code nearest channel 2's
        // baseline.
        for (int i = 0; i < 3; ++i) r.push_back(b.measure(kMeterWindow));
        b.set_time_out_enable(1 << 2);
        b.write_misc(0x10 | 2);
        for (int i = 0; i < 3; ++i) r.push_back(b.finish_count_window());
        return r;
    };
    AsicBench first(7);
    AsicBench again(7);
    AsicBench other(8);
    const std::vector<double> expected = readings(first);
    // Exact comparison: the same seed must reproduce every value bit for bit.
    EXPECT_EQ(readings(again), expected);
    const std::vector<double> different = readings(other);
    // Only the 97 truth values must differ for another seed; the readings may coincide.
    for (size_t i = 0; i < 16 * 6 + 1; ++i) EXPECT_NE(different[i], expected[i]) << i;
}

}  // namespace
