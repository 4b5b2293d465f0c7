/*
 * Carries bytes between the chip's interface A and the FPGA core. Host bytes reach the core only
 * in synchronous FIFO mode, and after each batch the DAQ stream is started or stopped to match the
 * core's state. Core replies wait in a bounded deque that to_host() drains before any DAQ bytes,
 * and reply faults and a stuck data line act on the way out.
 */
#include "core/fpga_link.h"

#include <algorithm>

namespace ksim {

namespace {

constexpr uint8_t kDaqRateRegister = 10;

}  // namespace

void FpgaLink::from_host(uint8_t mode, std::span<const uint8_t> bytes) {
    if (mode != kModeSyncFifo) return;
    core_.feed(bytes, *this);
    follow_daq_state();
}

void FpgaLink::follow_daq_state() {
    if (core_.daq_enabled() && !daq_.enabled()) {
        // Rate register 10 is read once, at enabling; writing it later does not change a running
        // stream.
        daq_.start(core_.daq_value(), core_.internal_registers().read(kDaqRateRegister));
    } else if (!core_.daq_enabled() && daq_.enabled()) {
        daq_.stop();
    }
}

void FpgaLink::drop_unsent() {
    output_.clear();
    daq_.drop_fifo();
}

size_t FpgaLink::to_host(uint8_t mode, std::span<uint8_t> room) {
    if (mode != kModeSyncFifo) return 0;
    size_t n = std::min(room.size(), output_.size());
    std::copy_n(output_.begin(), n, room.begin());
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    // DAQ bytes only fill the room the replies left, so pending replies always leave first.
    if (n < room.size()) n += daq_.take(room.subspan(n));
    if (stuck_) {
        const auto bit = static_cast<uint8_t>(1u << stuck_->line);
        for (size_t i = 0; i < n; ++i)
            room[i] = static_cast<uint8_t>(stuck_->high ? (room[i] | bit) : (room[i] & ~bit));
    }
    return n;
}

bool FpgaLink::ReplyFault::hits(const std::string& request) {
    // The count goes down only for matching requests, so a fault waits for its kind.
    if (count == 0 || !request.starts_with(kind)) return false;
    --count;
    return true;
}

void FpgaLink::reply(const std::string& request, std::span<const uint8_t> bytes) {
    if (muted_.hits(request)) return;
    if (shortened_.hits(request) && !bytes.empty()) bytes = bytes.first(bytes.size() - 1);
    // What exceeds kOutputFifoBytes is cut off and counted lost, not kept for later.
    const size_t room = kOutputFifoBytes - std::min(kOutputFifoBytes, output_.size());
    const size_t keep = std::min(room, bytes.size());
    output_.insert(output_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    lost_bytes_ += bytes.size() - keep;
}

void FpgaLink::clear_faults() {
    muted_ = {};
    shortened_ = {};
    stuck_.reset();
    daq_.clear_faults();
}

}  // namespace ksim
