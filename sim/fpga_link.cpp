/*
 * Carries the host's synchronous FIFO traffic to and from core_. Bytes written in that mode go to
 * core_.feed along with this link, replies are queued in output_ up to kOutputFifoBytes, and host
 * reads drain that queue. Test faults can drop whole replies whose request starts with
 * muted_kind_, or force one data line high or low on every byte that leaves.
 */
#include "fpga_link.h"

#include <algorithm>

namespace ksim {

void FpgaLink::from_host(uint8_t mode, std::span<const uint8_t> bytes) {
    // Bytes written in any other bit mode are dropped.
    if (mode != kModeSyncFifo) return;
    core_.feed(bytes, *this);
}

size_t FpgaLink::to_host(uint8_t mode, std::span<uint8_t> room) {
    // Outside FIFO mode nothing is sent, and queued replies wait for a later read.
    if (mode != kModeSyncFifo) return 0;
    const size_t n = std::min(room.size(), output_.size());
    for (size_t i = 0; i < n; ++i) {
        uint8_t byte = output_.front();
        output_.pop_front();
        if (stuck_) {
            const auto bit = static_cast<uint8_t>(1u << stuck_->line);
            byte = static_cast<uint8_t>(stuck_->high ? (byte | bit) : (byte & ~bit));
        }
        room[i] = byte;
    }
    return n;
}

void FpgaLink::reply(const std::string& request, std::span<const uint8_t> bytes) {
    // A muted reply is dropped whole and is not counted in lost_bytes_.
    if (muted_replies_ > 0 && request.starts_with(muted_kind_)) {
        --muted_replies_;
        return;
    }
    // The min keeps room at zero instead of wrapping when the queue is already at or past the cap.
    const size_t room = kOutputFifoBytes - std::min(kOutputFifoBytes, output_.size());
    const size_t keep = std::min(room, bytes.size());
    output_.insert(output_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    // With 10 bytes of room, a 16-byte reply keeps its first 10 bytes and adds 6 to lost_bytes_.
    lost_bytes_ += bytes.size() - keep;
}

// Queued output and the lost-byte count are left as they are.
void FpgaLink::clear_faults() {
    muted_replies_ = 0;
    stuck_.reset();
}

}  // namespace ksim
