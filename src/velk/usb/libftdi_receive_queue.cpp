/*
 * Bulk-in transfers are copied into a byte deque without their modem-status bytes, and readers
 * wait on a condition variable for enough bytes, an error or a deadline. One mutex guards bytes,
 * scratch and failure, and the first error stays until clear.
 */
#include "velk/usb/libftdi_receive_queue.h"

#include <algorithm>

namespace {

constexpr size_t modem_status_bytes = 2;

}  // namespace

void strip_modem_status(std::span<const BYTE> transfer, size_t packet_size,
                        std::vector<BYTE>& out) {
    // With 2 bytes or fewer per packet no data byte is left.
    if (packet_size <= modem_status_bytes) return;
    // A 1026-byte transfer in 512-byte packets: [0,512) and [512,1024) give 510 bytes each, and
    // [1024,1026) holds only status bytes and is skipped, 1020 in all.
    for (size_t start = 0; start < transfer.size(); start += packet_size) {
        const size_t end = std::min(transfer.size(), start + packet_size);
        if (end - start <= modem_status_bytes) continue;
        out.insert(out.end(),
                   transfer.begin() + static_cast<std::ptrdiff_t>(start + modem_status_bytes),
                   transfer.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

void ReceiveQueue::push_transfer(std::span<const BYTE> transfer, size_t packet_size) {
    std::lock_guard lock(mutex);
    // scratch keeps its capacity between transfers.
    scratch.clear();
    strip_modem_status(transfer, packet_size, scratch);
    // Status-only transfers wake nobody.
    if (scratch.empty()) return;
    bytes.insert(bytes.end(), scratch.begin(), scratch.end());
    arrived.notify_all();
}

void ReceiveQueue::fail(int error) {
    std::lock_guard lock(mutex);
    if (failure == 0) failure = error;
    arrived.notify_all();
}

ReceiveQueue::Result ReceiveQueue::read(BYTE* out, DWORD len,
                                        std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex);
    // With an error pending, a read returns at once with what is queued.
    auto ready = [&] { return bytes.size() >= len || failure != 0; };
    if (deadline) {
        arrived.wait_until(lock, *deadline, ready);
    } else {
        arrived.wait(lock, ready);
    }
    Result result;
    result.count = static_cast<DWORD>(std::min<size_t>(len, bytes.size()));
    std::copy_n(bytes.begin(), result.count, out);
    bytes.erase(bytes.begin(), bytes.begin() + result.count);
    // len 100 with 40 queued and an error gives 40 and the error; with 100 queued the error stays
    // for a later read.
    if (result.count < len) result.error = failure;
    return result;
}

DWORD ReceiveQueue::size() const {
    std::lock_guard lock(mutex);
    return static_cast<DWORD>(bytes.size());
}

bool ReceiveQueue::has_room() const {
    std::lock_guard lock(mutex);
    // A transfer already in flight may still push the queue past capacity.
    return bytes.size() < capacity;
}

int ReceiveQueue::error() const {
    std::lock_guard lock(mutex);
    return failure;
}

void ReceiveQueue::clear() {
    std::lock_guard lock(mutex);
    bytes.clear();
    failure = 0;
}
