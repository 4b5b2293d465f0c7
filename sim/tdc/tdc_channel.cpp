#include "tdc/tdc_channel.h"

namespace ksim {

void TdcChannel::start(uint64_t first_slot) {
    buffer_.resize(kBuffer);
    running_ = true;
    next_slot_ = first_slot;
    made_ = oldest_ = 0;
}

void TdcChannel::lose_to(uint64_t slot) {
    if (slot <= next_slot_) return;
    made_ += slot - next_slot_;
    oldest_ = made_;
    next_slot_ = slot;
}

TdcChannel::Entry* TdcChannel::entry(uint64_t k) {
    if (k < oldest_ || k >= made_) return nullptr;
    return &buffer_[k % kBuffer];
}

}  // namespace ksim
