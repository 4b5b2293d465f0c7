// What one TDC channel holds for its DAQ writer during a run: the pulses it took, in order, in
// a buffer of kBuffer hits whose oldest are lost when the DAQ does not take them in time. Pulses
// come from two trains: the input's own (kSingles) and the source a coincidence cable shares
// (kShared); each train has its own next slot. The
// stream moves hits into its FIFO only when the host reads, so the buffer holds what comes
// between two reads: more than the FIFO itself, whose filling up is what loses hits. Frame k of
// the writer is the k-th pulse the channel took (or lost) since the run started. A hit is
// measured when it is first asked for, or before the clock changes (measure_pending).
#pragma once

#include <cstdint>
#include <vector>

#include "tdc/tdc_hit.h"

namespace ksim {

class TdcChannel {
  public:
    static constexpr size_t kBuffer = 16384;

    enum Train : unsigned { kSingles = 0, kShared = 1 };

    struct Entry {
        uint64_t slot = 0;
        unsigned input = 0;
        bool measured = false;
        double width_draw = 0;  // the single pulse's (PulseTrains::width_draw)
        TdcHit hit;
    };

    // A run starts: frames count from 0; pulses from each train's first slot on.
    void start(uint64_t first_single, uint64_t first_shared);
    void stop() { running_ = false; }
    bool running() const { return running_; }

    uint64_t next_slot(Train t) const { return next_slot_[t]; }
    // The train's slots before `slot` pass unseen: no pulse taken, none lost.
    void pass_to(Train t, uint64_t slot) {
        if (slot > next_slot_[t]) next_slot_[t] = slot;
    }
    // The train's slots before `slot` brought pulses nobody could keep (the buffer was full many
    // times over): they and everything buffered count as made and lost.
    void lose_to(Train t, uint64_t slot);
    // The train's pulse of `slot` on `input` is taken; its slots before it pass. Inline: called
    // per pulse.
    void take(Train t, uint64_t slot, unsigned input, double width_draw = 0) {
        buffer_[made_ % kBuffer] = Entry{slot, input, false, width_draw, {}};
        ++made_;
        if (made_ - oldest_ > kBuffer) oldest_ = made_ - kBuffer;
        next_slot_[t] = slot + 1;
    }

    uint64_t made() const { return made_; }
    uint64_t oldest_kept() const { return oldest_; }
    // Frame k's entry while the buffer holds it, else null.
    Entry* entry(uint64_t k);

    template <class Measure>
    void measure_pending(Measure measure) {
        for (uint64_t k = oldest_; k < made_; ++k) {
            Entry& e = buffer_[k % kBuffer];
            if (!e.measured) {
                e.hit = measure(e);
                e.measured = true;
            }
        }
    }

  private:
    bool running_ = false;
    uint64_t next_slot_[2] = {0, 0};
    uint64_t made_ = 0;
    uint64_t oldest_ = 0;
    std::vector<Entry> buffer_;  // kBuffer entries from the first run on
};

}  // namespace ksim
