// The host-side receive queue of one opened interface. The D2XX driver keeps bulk-in transfers
// running and counts as "waiting" the bytes the host already holds; the libftdi1 backend does
// the same: its transfers land here, without the chip's modem-status bytes, until a read asks
// for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "velk/usb/d2xx.h"

// The chip starts every bulk-in packet of packet_size bytes with two modem-status bytes; this
// appends the data bytes of a transfer made of such packets (the last one may be short).
void strip_modem_status(std::span<const BYTE> transfer, size_t packet_size, std::vector<BYTE>& out);

class ReceiveQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // Bytes the host holds at most; transfers pause while the queue is fuller than this.
    static constexpr size_t capacity = 1u << 20;

    struct Result {
        DWORD count = 0;  // bytes delivered, also when a transfer failed afterwards
        int error = 0;    // the libusb code of a failed transfer, 0 when none failed
    };

    // Adds what a finished bulk-in transfer brought and wakes the readers.
    void push_transfer(std::span<const BYTE> transfer, size_t packet_size);
    // A transfer failed: readers get the error once the bytes before it are gone.
    void fail(int error);

    // Up to len bytes: returns as soon as len bytes are there, at the deadline with what
    // arrived (no deadline: waits for all of them), or when a transfer failed.
    Result read(BYTE* out, DWORD len, std::optional<Clock::time_point> deadline);

    DWORD size() const;
    bool has_room() const;
    int error() const;
    // Drops the queued bytes and a pending error.
    void clear();

  private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::deque<BYTE> bytes;
    std::vector<BYTE> scratch;
    int failure = 0;
};
