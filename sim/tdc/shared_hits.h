// The pulses of the source two boards on a coincidence cable share (particles crossing both
// detectors): one per slot of 1 / rate, drawn from the cable's seed like a channel input's
// pulses (pulse_trains.h), so both boards agree on every pulse's true time and width. Each board
// sees every pulse late or early by its own Gaussian timing jitter, drawn from its own seed and
// the pulse's slot. The pulses reach the channels the board's profile names. The coincidence
// filter asks whether the other board saw the same pulse within the window.
#pragma once

#include <cstdint>
#include <vector>

#include "profile/profile.h"
#include "tdc/pulse_trains.h"

namespace ksim {

class SharedHits {
  public:
    // The channel entries of shared pulses name this input (above the calibration input).
    static constexpr unsigned kInput = 0x20000;

    struct Side {
        uint64_t seed = 0;
        double jitter_ps = 0;  // sigma
    };

    // `channels[c]`: whether the source reaches channel c.
    SharedHits(uint64_t source_seed, uint32_t rate, Side own, Side other, double window_ps,
               std::vector<bool> channels);

    const PulseTrains& source() const { return source_; }
    bool reaches(unsigned channel) const {
        return channel < channels_.size() && channels_[channel];
    }
    // This board's and the other board's jitter on the pulse of `slot`.
    double jitter_ps(uint64_t slot) const { return draw(own_, slot); }
    double other_jitter_ps(uint64_t slot) const { return draw(other_, slot); }
    // The pulse of `slot` as this board sees it: offset_ps includes the jitter.
    Pulse pulse(uint64_t slot) const;
    // The other board saw the pulse of `slot` within the window of this board's.
    bool coincident(uint64_t slot) const;
    double window_ps() const { return window_ps_; }

  private:
    static double draw(const Side& side, uint64_t slot);

    PulseTrains source_;
    Side own_;
    Side other_;
    double window_ps_;
    std::vector<bool> channels_;
};

// The source `source_seed` draws, as the board of profile `own` and seed `own_seed` sees it with
// the board of `other` and `other_seed` at the cable's other end.
SharedHits shared_hits_for(uint64_t source_seed, const BoardProfile& own, uint64_t own_seed,
                           const BoardProfile& other, uint64_t other_seed);

}  // namespace ksim
