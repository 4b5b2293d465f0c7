#include "tdc/pulse_trains.h"

#include <algorithm>
#include <cmath>

#include "tdc/seeded_draw.h"

namespace ksim {

namespace {

constexpr uint64_t kWidthKey = 0x5749ull << 48;  // "WI"
constexpr uint64_t kTimeKey = 0x5449ull << 48;   // "TI"

}  // namespace

PulseTrains::PulseTrains(uint64_t seed, uint32_t rate)
    : seed_(seed), slot_ns_(rate == 0 ? 0 : std::llround(1e9 / std::min(rate, kMaxRate))) {}

uint64_t PulseTrains::first_slot_from(int64_t t_ns) const {
    if (!running() || t_ns <= 0) return 0;
    return static_cast<uint64_t>((t_ns + slot_ns_ - 1) / slot_ns_);
}

uint64_t PulseTrains::slots_ended_by(int64_t t_ns) const {
    if (!running() || t_ns <= 0) return 0;
    return static_cast<uint64_t>(t_ns / slot_ns_);
}

double PulseTrains::width_ps(unsigned input, uint64_t slot) const {
    if (input == kCalibrationInput) return kCalibrationWidthPs;
    const double u = seeded_unit(seed_, kWidthKey | input, slot);
    return kMinWidthPs * std::pow(kMaxWidthPs / kMinWidthPs, u);
}

PulseTrains::WidthFilter PulseTrains::at_least(double min_width_ps) const {
    WidthFilter f;
    f.trains_ = this;
    f.calibration_passes_ = kCalibrationWidthPs >= min_width_ps;
    f.min_draw_ = min_width_ps <= kMinWidthPs
                      ? 0
                      : std::log(min_width_ps / kMinWidthPs) / std::log(kMaxWidthPs / kMinWidthPs);
    return f;
}

bool PulseTrains::WidthFilter::passes_any(unsigned input) const {
    return input == kCalibrationInput ? calibration_passes_ : min_draw_ < 1;
}

bool PulseTrains::WidthFilter::passes(unsigned input, uint64_t slot) const {
    if (input == kCalibrationInput) return calibration_passes_;
    if (min_draw_ <= 0) return true;
    // Widths grow with their draw, so comparing draws compares widths.
    return seeded_unit(trains_->seed_, kWidthKey | input, slot) >= min_draw_;
}

Pulse PulseTrains::pulse(unsigned input, uint64_t slot) const {
    const double room = static_cast<double>(slot_ns_) * 1000 - kMaxWidthPs;
    return {static_cast<int64_t>(slot) * slot_ns_,
            room * seeded_unit(seed_, kTimeKey | input, slot), width_ps(input, slot)};
}

}  // namespace ksim
