/*
 * Implements the driver calls of one interface. Each client call takes the chip lock, checks its
 * session, then reads or changes settings_ or the receive queue rx_. Bytes move from the peer into
 * rx_ only in pump_locked(), which the data calls and set_bit_mode run so that answers show up as
 * soon as the peer has them. Reads wait on the lock's condition variable in short slices and check
 * the session again after each wake, so an unplug ends them with an I/O error.
 */
#include "ft2232/ft_interface.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

namespace ksim {

namespace {

// A waiting read looks at its Abandoned predicate and pumps the peer this often: a streaming
// peer (the DAQ) makes bytes over time without telling anyone.
constexpr auto kWaitSlice = std::chrono::milliseconds(1);

// A 1200-byte write reaches the peer as 512, 512 and 176 bytes, with a pump after each piece.
constexpr size_t kUsbPacketBytes = 512;  // high-speed bulk packet

// Shared by all interfaces and starting at 1, so a session is never 0 (the closed marker), and a
// later open gets a new number that an ended session cannot match.
std::atomic<uint64_t> next_session{1};

}  // namespace

FtInterface::FtInterface(ChipLock& lock, InterfacePeer& peer, uint16_t product_id)
    : lock_(lock), peer_(peer), product_id_(product_id) {}

// A zero session never passes, and after an unplug session_ is 0, so every older session fails
// here.
FtStatus FtInterface::check(uint64_t session) const {
    if (!present_ || session == 0 || session != session_) return kFtIoError;
    return kFtOk;
}

FtStatus FtInterface::open(uint64_t& session) {
    std::lock_guard guard(lock_.mutex);
    if (!present_) return kFtDeviceNotFound;
    // Only one client at a time: a second open fails until the first closes or the device is
    // unplugged.
    if (session_ != 0) return kFtDeviceNotOpened;
    session_ = next_session++;
    session = session_;
    return kFtOk;
}

FtStatus FtInterface::close(uint64_t session) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    // Settings and queued bytes stay, so the next open sees them.
    session_ = 0;
    return kFtOk;
}

FtStatus FtInterface::ee_read(uint64_t session, uint16_t& product_id) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    product_id = product_id_;
    return kFtOk;
}

FtStatus FtInterface::reset_device(uint64_t session) {
    std::lock_guard guard(lock_.mutex);
    // Nothing is reset; only the session is checked.
    return check(session);
}

FtStatus FtInterface::set_bit_mode(uint64_t session, uint8_t mask, uint8_t mode) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    settings_.bit_mask = mask;
    // Stored before the pump because the peer is handed this mode. On interface A, kModeSyncFifo
    // here cuts interface B off from then on.
    settings_.bit_mode = mode;
    pump_locked();  // a peer may start sending in the new mode
    return kFtOk;
}

FtStatus FtInterface::set_usb_parameters(uint64_t session, uint32_t in_size, uint32_t out_size) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    settings_.usb_in_size = in_size;
    settings_.usb_out_size = out_size;
    return kFtOk;
}

FtStatus FtInterface::set_chars(uint64_t session, uint8_t event_char, uint8_t event_enable,
                                uint8_t error_char, uint8_t error_enable) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    settings_.event_char = event_char;
    settings_.event_enable = event_enable;
    settings_.error_char = error_char;
    settings_.error_enable = error_enable;
    return kFtOk;
}

FtStatus FtInterface::set_timeouts(uint64_t session, uint32_t read_ms, uint32_t write_ms) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    settings_.read_timeout_ms = read_ms;
    settings_.write_timeout_ms = write_ms;
    return kFtOk;
}

FtStatus FtInterface::set_latency_timer(uint64_t session, uint8_t ms) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    settings_.latency_ms = ms;
    return kFtOk;
}

FtStatus FtInterface::set_flow_control(uint64_t session, uint16_t flow, uint8_t xon, uint8_t xoff) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    settings_.flow_control = flow;
    settings_.xon = xon;
    settings_.xoff = xoff;
    return kFtOk;
}

FtStatus FtInterface::queue_status(uint64_t session, uint32_t& bytes) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    // Pumping first makes the count include what the peer has ready now. The count is capped at
    // kReceiveQueueBytes, so the cast fits.
    pump_locked();
    bytes = static_cast<uint32_t>(rx_.size());
    return kFtOk;
}

FtStatus FtInterface::write(uint64_t session, std::span<const uint8_t> data, uint32_t& accepted) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    size_t take = data.size();
    // Each limited call uses up one count, even an empty write. limit_writes(100, 2) makes the
    // next two 300-byte writes accept 100 bytes each, and the third accepts all 300.
    if (write_limit_calls_ > 0) {
        --write_limit_calls_;
        take = std::min<size_t>(take, write_limit_bytes_);
    }
    accepted = static_cast<uint32_t>(take);
    // When cut off, the bytes are reported as accepted but never reach the peer.
    if (cut_off()) return kFtOk;
    // Bytes reach the device one USB packet at a time, and its answers flow back meanwhile.
    for (size_t done = 0; done < take; done += kUsbPacketBytes) {
        peer_.from_host(settings_.bit_mode,
                        data.subspan(done, std::min(kUsbPacketBytes, take - done)));
        // Answers queue while later packets are still being fed. Once rx_ is full, the peer keeps
        // the rest.
        pump_locked();
    }
    return kFtOk;
}

FtStatus FtInterface::read(uint64_t session, uint32_t length, std::vector<uint8_t>& out,
                           const Abandoned& abandoned) {
    // wait_until below needs a unique_lock so it can release the mutex while sleeping.
    std::unique_lock guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    out.clear();
    const auto timeout = std::chrono::milliseconds(settings_.read_timeout_ms);
    // A zero timeout means no deadline; the deadline computed next is then never checked.
    const bool forever = settings_.read_timeout_ms == 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pump_locked();
        const size_t take = std::min<size_t>(length - out.size(), rx_.size());
        out.insert(out.end(), rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take));
        if (out.size() == length) break;
        const auto now = std::chrono::steady_clock::now();
        if (!forever && now >= deadline) break;
        // An empty Abandoned is skipped; it is asked only after a pass that did not fill the
        // request.
        if (abandoned && abandoned()) break;
        // Wakes at least every millisecond, so streaming peers get pumped and abandoned() gets
        // asked even when nobody notifies. A 5 ms timeout takes about five slices.
        const auto wake = forever ? now + kWaitSlice : std::min(deadline, now + kWaitSlice);
        lock_.changed.wait_until(guard, wake);
        // The lock was released while waiting. If the device was unplugged or the session closed
        // meanwhile, the call returns kFtIoError, and out keeps whatever was already collected.
        if (const FtStatus s = check(session)) return s;
    }
    pump_locked();  // room was made: let the peer refill the queue
    return kFtOk;
}

// Unlike read, out is not cleared and nothing waits.
FtStatus FtInterface::take_waiting(uint64_t session, uint32_t most, std::vector<uint8_t>& out) {
    std::lock_guard guard(lock_.mutex);
    if (const FtStatus s = check(session)) return s;
    size_t left = most;
    // rx_ is capped, so draining it can let the peer refill. With most at 300000 and more than
    // that ready, the first pass takes 262144 bytes and a later pass takes the rest.
    while (left > 0) {
        pump_locked();
        const size_t take = std::min(left, rx_.size());
        if (take == 0) break;
        out.insert(out.end(), rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take));
        left -= take;
    }
    pump_locked();
    return kFtOk;
}

void FtInterface::unplug() {
    std::lock_guard guard(lock_.mutex);
    // Readers are woken below so their session check fails and they return. The write limit size,
    // the pin lending and the peer's own state are left as they are.
    present_ = false;
    session_ = 0;
    settings_ = FtSettings{};
    rx_.clear();
    write_limit_calls_ = 0;
    lock_.changed.notify_all();
}

void FtInterface::plug() {
    std::lock_guard guard(lock_.mutex);
    // The session stays 0, so clients must open again; sessions from before the unplug keep
    // failing.
    present_ = true;
}

void FtInterface::limit_writes(uint32_t max_bytes, uint32_t calls) {
    std::lock_guard guard(lock_.mutex);
    // Replaces any limit still pending.
    write_limit_bytes_ = max_bytes;
    write_limit_calls_ = calls;
}

void FtInterface::pump() {
    std::lock_guard guard(lock_.mutex);
    pump_locked();
}

// Both interfaces use the chip's one mutex, which the caller holds, so the other interface's
// settings_ are read under it.
bool FtInterface::cut_off() const {
    return pins_lent_to_ && pins_lent_to_->settings_.bit_mode == kModeSyncFifo;
}

void FtInterface::pump_locked() {
    std::array<uint8_t, 4096> chunk;
    bool arrived = false;
    // Each request asks for no more than the free room, so rx_ never grows past
    // kReceiveQueueBytes. The loop ends when the peer returns nothing.
    while (rx_.size() < kReceiveQueueBytes && !cut_off()) {
        const size_t room = std::min(chunk.size(), kReceiveQueueBytes - rx_.size());
        const size_t n = peer_.to_host(settings_.bit_mode, std::span(chunk).first(room));
        if (n == 0) break;
        rx_.insert(rx_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        arrived = true;
    }
    // Notifies only when bytes came, which wakes reads waiting for them.
    if (arrived) lock_.changed.notify_all();
}

FtInterface::State FtInterface::state() const {
    std::lock_guard guard(lock_.mutex);
    // Returns a copy taken under the lock.
    return {present_, session_ != 0, settings_, rx_.size()};
}

}  // namespace ksim
