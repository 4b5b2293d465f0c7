// The coincidence (CRT) cable between the TDCs of two boards, ends 0 and 1. It carries each
// board's CLK_MON to the other as its external reference clock and the coarse-reset pulses every
// DAQ start sends to both boards' TDC_COARSE_RST inputs, and says whether the boards can see
// each other's triggers (the coincidence filter). While unplugged it carries nothing.
//
// Each board's lock guards its own models only. The cable keeps what the ends publish under a
// lock of its own, which a board takes while it holds its own lock, never the other way round:
// no board waits for the other board's lock. A board takes what reached it (collect) whenever
// its host touches its TDC, and applies it at the times it happened; both boards' clocks share
// one epoch and scale, so those times mean the same on both.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "clock/emulated_clock.h"
#include "tdc/pll_model.h"

namespace ksim {

class CrtCable {
  public:
    using time_point = EmulatedClock::time_point;

    struct Pulse {
        time_point at;
        unsigned from;  // the end whose DAQ start sent it
    };

    // What reached an end since it last looked. `now` is the end's time at the look: nothing
    // that the other end publishes afterwards can be older.
    struct Inbox {
        time_point now;
        // The reference clock the end receives, when it changed, and since when.
        std::optional<PllModel::Reference> reference;
        time_point reference_at;
        // Whether the other board's triggers reach the end, when it changed, and since when.
        std::optional<bool> partner;
        time_point partner_at;
        std::vector<Pulse> pulses;  // in time order
    };

    bool plugged() const;
    void set_plugged(bool plugged, time_point at);

    // End `end`'s CLK_MON output from `at` on.
    void publish_monitor(unsigned end, const PllModel::Reference& output, time_point at);
    // A DAQ start of end `end`, now by `clock`: the pulse goes to both ends while plugged.
    // Returns the pulse's time.
    time_point send_pulse(unsigned end, const EmulatedClock& clock);
    Inbox collect(unsigned end, const EmulatedClock& clock);

    // Pulses kept for an end that does not look (its host does not touch it); beyond them the
    // oldest two go, which leaves the flag and the counter's last reset as they would be.
    static constexpr size_t kMaxPulses = 65536;

  private:
    void touch_received(unsigned end, time_point at);

    mutable std::mutex mutex_;
    bool plugged_ = true;
    std::array<PllModel::Reference, 2> monitor_{};
    // Versions of what each end receives, and the versions each end took.
    std::array<uint64_t, 2> received_version_{1, 1};
    std::array<time_point, 2> received_at_{};
    std::array<uint64_t, 2> received_taken_{0, 0};
    uint64_t plug_version_ = 1;
    time_point plug_at_{};
    std::array<uint64_t, 2> plug_taken_{0, 0};
    std::deque<Pulse> pulses_;
    uint64_t first_pulse_ = 0;  // the number of pulses_.front()
    std::array<uint64_t, 2> next_pulse_{0, 0};
};

}  // namespace ksim
