// The discriminators of one emulated Kestrelix chip and the SiPMs on its 16 inputs: the truth,
// drawn once per board from its seed, and the physics as pure functions of the configuration.
// Everything is in fine threshold LSB. The coarse setting c sets the size of the fine LSB,
// proportional to c + kCoarseOffset, so a voltage that reads v LSB at coarse 63 reads
// v × scale(c) LSB at coarse c: lower coarse values move baselines, noise and gains up.
#pragma once

#include <array>
#include <cstdint>
#include <random>

namespace ksim {

class AsicModel;

// A discriminator's true baseline and noise in fine LSB: at fine code k its output is high for
// the fraction Phi((k - baseline) / noise) of the time.
struct Transition {
    double baseline = 0;
    double noise = 1;
};

// The SiPM on a channel's input. Its dark pulses carry n photo-electrons with probability
// (1 - crosstalk) × crosstalk^(n - 1).
struct Sipm {
    double dark_rate_hz = 0;
    double crosstalk = 0;
    double gain63 = 0;  // LSB per photo-electron at coarse 63
};

// What the discriminators see of the ASIC's banks.
struct DiscriminatorSettings {
    std::array<unsigned, 16> time_fine{};     // IthCh[ch]
    std::array<unsigned, 16> trigger_fine{};  // ITRGthCh[ch]
    unsigned cluster_fine = 0;                // ICTth
    unsigned time_coarse = 0;                 // IbITthCoarse
    unsigned trigger_coarse = 0;              // IbTRGthCoarse
    uint16_t time_out_enable = 0;             // TimeOutEn[ch] in bit ch

    static DiscriminatorSettings of(const AsicModel& asic);
};

class DiscriminatorModel {
  public:
    static constexpr int kChannels = 16;
    static constexpr double kCoarseOffset = 20;
    // Rate of noise crossings at the baseline (Rice), per second.
    static constexpr double kNoiseRateHz = 1e6;
    // Spread of one photo-electron's amplitude, as a fraction of the gain.
    static constexpr double kAmplitudeSpread = 0.08;
    // The meter's sources (MISC bits 6-7).
    static constexpr unsigned kSourceCluster = 0;
    static constexpr unsigned kSourceExternal = 1;
    static constexpr unsigned kSourceTrigger = 2;
    static constexpr unsigned kSourceTime = 3;

    explicit DiscriminatorModel(uint64_t seed);

    // How much larger a voltage reads in LSB at coarse c than at coarse 63.
    static double scale(unsigned coarse);
    // Fraction of the time an output with transition t is high at a fine code.
    static double duty(const Transition& t, double code);

    Transition time(int ch, unsigned coarse) const;
    Transition trigger(int ch, unsigned coarse) const;
    const Transition& cluster() const { return cluster_; }
    const Sipm& sipm(int ch) const { return sipm_.at(static_cast<size_t>(ch)); }
    double gain(int ch, unsigned coarse) const;

    // A dead channel's time and trigger outputs stay low.
    bool dead(int ch) const { return dead_.at(static_cast<size_t>(ch)); }
    void set_dead(int ch, bool dead) { dead_.at(static_cast<size_t>(ch)) = dead; }

    // Duty cycle of the meter's source: the outputs of the channels OR-ed; nothing arrives from
    // the external source.
    double observed_duty(const DiscriminatorSettings& s, unsigned source) const;
    // Pulses per second of a live channel's time discriminator at a fine code and coarse.
    double pulse_rate(int ch, double code, unsigned coarse) const;
    // Pulses per second reaching the counter: the channel MISC bits 0-3 route while bit 4 is
    // set, if its time output is enabled.
    double counted_rate(const DiscriminatorSettings& s, uint16_t misc) const;

  private:
    std::array<Transition, kChannels> time63_{};
    std::array<Transition, kChannels> trigger63_{};
    Transition cluster_;
    std::array<Sipm, kChannels> sipm_{};
    std::array<bool, kChannels> dead_{};
};

// What the duty-cycle meter counts in a window of `cycles` for a true duty cycle: the fraction
// seen through a window of finite length (correlation time kMeterCorrelationNs), in cycles.
// A duty cycle far from a transition reads exactly 0 or exactly `cycles`.
constexpr double kMeterCorrelationNs = 50;
uint32_t meter_count(double duty, uint32_t cycles, std::mt19937_64& rng);

}  // namespace ksim
