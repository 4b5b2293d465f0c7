/*
 * Turns the ASIC's banks and a per-board random truth into discriminator behaviour. The
 * constructor draws baselines, noise and SiPM parameters once from the seed, and
 * DiscriminatorSettings::of pulls the threshold fields out of the banks. observed_duty, pulse_rate
 * and counted_rate then evaluate closed-form Gaussian expressions over both, scaling the truth by
 * the coarse setting. meter_count adds the sampling noise of a finite meter window.
 */
#include "asic/discriminator_model.h"

#include <algorithm>
#include <cmath>

#include "asic/asic_model.h"

namespace ksim {

namespace {

// The truth's ranges at coarse 63, chosen so that every transition (baseline ± 8 noise) lies
// inside 0..63 at coarse 63 and at the power-on coarse 40, and beyond 63 at coarse 0.
constexpr double kBaselineMin = 18;
constexpr double kBaselineMax = 36;
constexpr double kClusterBaselineMin = 18;
constexpr double kClusterBaselineMax = 45;
constexpr double kNoiseMin = 0.35;
constexpr double kNoiseMax = 0.85;
constexpr double kDarkRateMin = 100e3;
constexpr double kDarkRateMax = 500e3;
constexpr double kCrosstalkMin = 0.05;
constexpr double kCrosstalkMax = 0.20;
constexpr double kGainMin = 8;
constexpr double kGainMax = 12;
// Dark pulses of more photo-electrons than this, or rarer than this, add nothing a counter sees.
constexpr int kMaxPhotoElectrons = 64;
constexpr double kNegligibleShare = 1e-12;

// Bank layout of the discriminator settings.
constexpr uint8_t kTimeCoarseAddr = 0x19;     // IbITthCoarse: bits 1-6
constexpr uint8_t kTriggerCoarseAddr = 0x1A;  // IbTRGthCoarse: bits 1-6
constexpr uint8_t kClusterAddr = 0x1F;        // ICTth: bits 10-15
constexpr uint8_t kTimeOutAddr = 0x25;        // TimeOutEn[ch]: bit ch
constexpr uint8_t kTriggerFineAddr = 0x10;    // ITRGthCh: two channels per bank

// Standard normal cumulative distribution, computed through erfc.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Baseline and noise scale by the same factor, so at a fixed code the duty depends on coarse only
// through the fine LSB size.
Transition scaled(const Transition& t, unsigned coarse) {
    const double s = DiscriminatorModel::scale(coarse);
    return {t.baseline * s, t.noise * s};
}

}  // namespace

DiscriminatorSettings DiscriminatorSettings::of(const AsicModel& asic) {
    DiscriminatorSettings s;
    for (int ch = 0; ch < DiscriminatorModel::kChannels; ++ch) {
        const auto c = static_cast<size_t>(ch);
        // Channel ch's time threshold sits in bank ch (0x00-0x0F), bits 1-6; its trigger threshold
        // shares a bank with its neighbour, e.g. channel 5 reads bank 0x12 bits 4-9.
        s.time_fine[c] = asic.field(static_cast<uint8_t>(ch), 1, 6);
        // The even channel in bits 10-15, the odd one in bits 4-9.
        s.trigger_fine[c] =
            asic.field(static_cast<uint8_t>(kTriggerFineAddr + ch / 2), ch % 2 == 0 ? 10 : 4, 6);
    }
    s.cluster_fine = asic.field(kClusterAddr, 10, 6);
    s.time_coarse = asic.field(kTimeCoarseAddr, 1, 6);
    s.trigger_coarse = asic.field(kTriggerCoarseAddr, 1, 6);
    // The whole bank is kept; counted_rate tests bit ch.
    s.time_out_enable = static_cast<uint16_t>(asic.bank(kTimeOutAddr));
    return s;
}

DiscriminatorModel::DiscriminatorModel(uint64_t seed) {
    // The order of draws fixes each board's truth for a seed: time then trigger per channel, then
    // the cluster, then every SiPM. Reordering them changes the values of every board.
    std::mt19937_64 rng(seed);
    using Uniform = std::uniform_real_distribution<double>;
    Uniform baseline(kBaselineMin, kBaselineMax);
    Uniform noise(kNoiseMin, kNoiseMax);
    for (size_t ch = 0; ch < kChannels; ++ch) {
        time63_[ch] = {baseline(rng), noise(rng)};
        trigger63_[ch] = {baseline(rng), noise(rng)};
    }
    // The cluster reuses the channel noise distribution; only its baseline range differs.
    cluster_ = {Uniform(kClusterBaselineMin, kClusterBaselineMax)(rng), noise(rng)};
    Uniform dark(kDarkRateMin, kDarkRateMax);
    Uniform crosstalk(kCrosstalkMin, kCrosstalkMax);
    Uniform gain(kGainMin, kGainMax);
    for (Sipm& s : sipm_) {
        s.dark_rate_hz = dark(rng);
        s.crosstalk = crosstalk(rng);
        s.gain63 = gain(rng);
    }
}

double DiscriminatorModel::scale(unsigned coarse) {
    // Example: coarse 63 gives 1, the power-on 40 gives 83/60 ≈ 1.38, and coarse 0 gives 4.15, so
    // a baseline of 18 at coarse 63 reads about 75 at coarse 0.
    return (63 + kCoarseOffset) / (static_cast<double>(coarse) + kCoarseOffset);
}

double DiscriminatorModel::duty(const Transition& t, double code) {
    return phi((code - t.baseline) / t.noise);
}

Transition DiscriminatorModel::time(int ch, unsigned coarse) const {
    return scaled(time63_.at(static_cast<size_t>(ch)), coarse);
}

Transition DiscriminatorModel::trigger(int ch, unsigned coarse) const {
    return scaled(trigger63_.at(static_cast<size_t>(ch)), coarse);
}

double DiscriminatorModel::gain(int ch, unsigned coarse) const {
    return sipm(ch).gain63 * scale(coarse);
}

double DiscriminatorModel::observed_duty(const DiscriminatorSettings& s, unsigned source) const {
    // The cluster transition is used as drawn, with no coarse scaling.
    if (source == kSourceCluster) return duty(cluster_, s.cluster_fine);
    // The external source, and any value other than the four sources, reads as never high.
    if (source != kSourceTime && source != kSourceTrigger) return 0;
    double all_low = 1;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (dead(ch)) continue;
        const auto c = static_cast<size_t>(ch);
        const double p = source == kSourceTime
                             ? duty(time(ch, s.time_coarse), s.time_fine[c])
                             : duty(trigger(ch, s.trigger_coarse), s.trigger_fine[c]);
        // Channels are treated as independent, so the OR is low only when all are low. Skipped
        // dead channels leave the product unchanged, and with every channel dead the result is 0.
        all_low *= 1 - p;
    }
    return 1 - all_low;
}

double DiscriminatorModel::pulse_rate(int ch, double code, unsigned coarse) const {
    const Transition t = time(ch, coarse);
    const Sipm& pm = sipm(ch);
    const double h = t.baseline - code;  // the threshold's height above the baseline
    // Noise crossings peak at kNoiseRateHz when the code equals the baseline and fall off as a
    // Gaussian in h.
    const double noise_rate = kNoiseRateHz * std::exp(-h * h / (2 * t.noise * t.noise));
    const double g = gain(ch, coarse);
    const double spread = kAmplitudeSpread * g;
    double seen = 0;
    double p_n = 1 - pm.crosstalk;
    // p_n follows the crosstalk series, and the loop stops at 64 photo-electrons or once p_n falls
    // to 1e-12. Example: crosstalk 0.2 starts at p_1 = 0.8 and runs 18 terms, after which p_19 ≈
    // 2e-13 ends the loop.
    for (int n = 1; n <= kMaxPhotoElectrons && p_n > kNegligibleShare; ++n, p_n *= pm.crosstalk) {
        // Electronic noise and the n-fold amplitude spread add in variance; each term is the
        // chance that an n-photo-electron pulse of mean height n·g clears h.
        const double sigma = std::sqrt(t.noise * t.noise + n * spread * spread);
        seen += p_n * phi((n * g - h) / sigma);
    }
    // A pulse on an output that is already high makes no new edge.
    return noise_rate + pm.dark_rate_hz * seen * (1 - duty(t, code));
}

double DiscriminatorModel::counted_rate(const DiscriminatorSettings& s, uint16_t misc) const {
    // Bit 4 of misc enables counting and bits 0-3 pick the channel, so misc 0x13 counts channel 3.
    if ((misc & 0x10) == 0) return 0;
    const int ch = misc & 0x0F;
    if (dead(ch) || (s.time_out_enable >> ch & 1) == 0) return 0;
    return pulse_rate(ch, s.time_fine[static_cast<size_t>(ch)], s.time_coarse);
}

uint32_t meter_count(double duty, uint32_t cycles, std::mt19937_64& rng) {
    if (cycles == 0) return 0;
    const double window_ns = cycles * 10.0;
    // The variance shrinks as the window grows and vanishes at duty 0 or 1. Example: 1e6 cycles
    // (1e7 ns) at duty 0.5 give a variance of 1.25e-6, a spread of about 1100 cycles.
    const double variance = duty * (1 - duty) * kMeterCorrelationNs / window_ns;
    double measured = duty;
    // The generator is drawn only when the variance is positive, so a duty of exactly 0 or 1
    // consumes no random numbers.
    if (variance > 0) measured += std::normal_distribution<double>(0, std::sqrt(variance))(rng);
    measured = std::clamp(measured, 0.0, 1.0);
    // The clamp keeps the count within 0..cycles.
    return static_cast<uint32_t>(std::lround(measured * cycles));
}

}  // namespace ksim
