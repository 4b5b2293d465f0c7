/*
 * Derives every pulse from seeded draws. A slot starts at slot × slot_ns_, its pulse's offset is a
 * uniform draw over the room left beside the longest pulse, and its width is log-uniform in a
 * second draw. WidthFilter turns a width threshold into a draw threshold once, so filtering needs
 * no exp.
 */
#include "tdc/pulse_trains.h"

#include <algorithm>
#include <cmath>

namespace ksim {

namespace {

constexpr uint64_t kTimeKey = 0x5449ull << 48;  // "TI"
// exp of this instead of pow per pulse: the same width to a few 1e-12 ps, at a fraction of
// the cost.
const double kLogWidthRatio = std::log(PulseTrains::kMaxWidthPs / PulseTrains::kMinWidthPs);

}  // namespace

PulseTrains::PulseTrains(uint64_t seed, uint32_t rate)
    : seed_(seed), slot_ns_(rate == 0 ? 0 : std::llround(1e9 / std::min(rate, kMaxRate))) {}

uint64_t PulseTrains::first_slot_from(int64_t t_ns) const {
    if (!running() || t_ns <= 0) return 0;
    // Ceiling division: with 100 ns slots, t = 250 gives slot 3 (starting at 300), and
    // slots_ended_by(250) gives 2.
    return static_cast<uint64_t>((t_ns + slot_ns_ - 1) / slot_ns_);
}

uint64_t PulseTrains::slots_ended_by(int64_t t_ns) const {
    if (!running() || t_ns <= 0) return 0;
    return static_cast<uint64_t>(t_ns / slot_ns_);
}

double PulseTrains::width_of_draw(unsigned input, double width_draw) const {
    if (input == kCalibrationInput) return kCalibrationWidthPs;
    // Example: draw 0 gives 2000 ps, draw 0.5 gives 2000 × √20 ≈ 8944 ps, and widths approach
    // 40000 ps as the draw nears 1.
    return kMinWidthPs * std::exp(kLogWidthRatio * width_draw);
}

double PulseTrains::width_ps(unsigned input, uint64_t slot) const {
    if (input == kCalibrationInput) return kCalibrationWidthPs;
    return width_of_draw(input, width_draw(input, slot));
}

PulseTrains::WidthFilter PulseTrains::at_least(double min_width_ps) const {
    WidthFilter f;
    f.trains_ = this;
    f.calibration_passes_ = kCalibrationWidthPs >= min_width_ps;
    // Inverts the width mapping, so 8944 ps gives about 0.5. A threshold at or below the minimum
    // gives 0 and passes every pulse; a threshold above the maximum gives more than 1.
    f.min_draw_ = min_width_ps <= kMinWidthPs
                      ? 0
                      : std::log(min_width_ps / kMinWidthPs) / std::log(kMaxWidthPs / kMinWidthPs);
    return f;
}

bool PulseTrains::WidthFilter::passes_any(unsigned input) const {
    // Draws lie in [0, 1), so a threshold of 1 or more passes no channel pulse.
    return input == kCalibrationInput ? calibration_passes_ : min_draw_ < 1;
}

Pulse PulseTrains::pulse(unsigned input, uint64_t slot) const {
    // A calibration pulse's width is fixed, so its width draw is skipped.
    return pulse(input, slot, input == kCalibrationInput ? 0 : width_draw(input, slot));
}

Pulse PulseTrains::pulse(unsigned input, uint64_t slot, double width_draw) const {
    // Room in ps is the slot length less the longest width, so every pulse ends within its slot: a
    // 1000 ns slot leaves 960000 ps.
    const double room = static_cast<double>(slot_ns_) * 1000 - kMaxWidthPs;
    return {static_cast<int64_t>(slot) * slot_ns_,
            room * seeded_unit(seed_, kTimeKey | input, slot), width_of_draw(input, width_draw)};
}

}  // namespace ksim
