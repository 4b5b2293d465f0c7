/*
 * Frames index a ring: frame k sits at buffer_[k % kBuffer] while oldest_ ≤ k < made_.
 */
#include "tdc/tdc_channel.h"

namespace ksim {

void TdcChannel::start(uint64_t first_single, uint64_t first_shared) {
    buffer_.resize(kBuffer);
    running_ = true;
    next_slot_[kSingles] = first_single;
    next_slot_[kShared] = first_shared;
    made_ = oldest_ = 0;
}

void TdcChannel::lose_to(Train t, uint64_t slot) {
    if (slot <= next_slot_[t]) return;
    // Example: next slot 10, slot 15 gives five frames made; oldest_ = made_ then empties the
    // buffer.
    made_ += slot - next_slot_[t];
    oldest_ = made_;
    next_slot_[t] = slot;
}

TdcChannel::Entry* TdcChannel::entry(uint64_t k) {
    if (k < oldest_ || k >= made_) return nullptr;
    return &buffer_[k % kBuffer];
}

}  // namespace ksim
