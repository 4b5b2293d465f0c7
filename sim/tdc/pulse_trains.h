// The pulses that reach the TDC: one train on every channel's input and one on the external
// calibration input ("TDC_CALIB_PULSE"), which a channel's calibration switch routes in instead
// of its own input. Time is cut into slots of 1 / rate; every slot holds one pulse, placed
// anywhere in it that leaves room for the longest pulse, so the pulses keep no relation to the
// TDC's clock. Channel pulses are kMinWidthPs to kMaxWidthPs wide (log-uniform); the calibration
// generator's are kCalibrationWidthPs. Every draw comes from the seed, the input and the slot.
#pragma once

#include <cstdint>

#include "profile/profile.h"
#include "tdc/seeded_draw.h"

namespace ksim {

class PulseTrains;

struct Pulse {
    int64_t slot_start_ns;
    double offset_ps;  // rising edge after the slot's start
    double width_ps;
    double jitter_ps = 0;  // part of offset_ps: how late the board sees the source's edge
};

class PulseTrains {
  public:
    static constexpr double kMinWidthPs = 2'000;
    static constexpr double kMaxWidthPs = 40'000;
    static constexpr double kCalibrationWidthPs = 10'000;
    // Slots must hold the longest pulse.
    static constexpr uint32_t kMaxRate = kMaxTdcHitRate;
    static constexpr unsigned kCalibrationInput = 0x10000;  // above every channel number

    // `rate`: pulses per second on every input (above kMaxRate: kMaxRate); 0: none.
    PulseTrains(uint64_t seed, uint32_t rate);

    bool running() const { return slot_ns_ > 0; }
    int64_t slot_ns() const { return slot_ns_; }
    // The first slot that starts at or after t, and how many slots have ended by t.
    uint64_t first_slot_from(int64_t t_ns) const;
    uint64_t slots_ended_by(int64_t t_ns) const;

    double width_ps(unsigned input, uint64_t slot) const;
    Pulse pulse(unsigned input, uint64_t slot) const;
    // What a channel input's pulse width grows with, in [0, 1): drawn once, it gives both the
    // filter's verdict and the pulse. Inline: asked for every slot.
    double width_draw(unsigned input, uint64_t slot) const {
        return seeded_unit(seed_, kWidthKey | input, slot);
    }
    // The pulse whose width_draw() (ignored for the calibration input) is already known.
    Pulse pulse(unsigned input, uint64_t slot, double width_draw) const;

    // Tells the pulses at least `min_width_ps` wide without working out every width.
    class WidthFilter {
      public:
        // Inline: asked for every slot.
        bool passes(unsigned input, uint64_t slot) const {
            if (input == kCalibrationInput) return calibration_passes_;
            return min_draw_ <= 0 || passes_draw(input, trains_->width_draw(input, slot));
        }
        // The same for a pulse whose width_draw() is known.
        bool passes_draw(unsigned input, double width_draw) const {
            if (input == kCalibrationInput) return calibration_passes_;
            // Widths grow with their draw, so comparing draws compares widths.
            return width_draw >= min_draw_;
        }
        // False when no pulse of the input can pass.
        bool passes_any(unsigned input) const;

      private:
        friend class PulseTrains;
        const PulseTrains* trains_ = nullptr;
        double min_draw_ = 0;  // the width draw of the narrowest pulse that passes
        bool calibration_passes_ = true;
    };
    WidthFilter at_least(double min_width_ps) const;

  private:
    double width_of_draw(unsigned input, double width_draw) const;

    static constexpr uint64_t kWidthKey = 0x5749ull << 48;  // "WI"

    uint64_t seed_;
    int64_t slot_ns_;
};

}  // namespace ksim
