// One interface of an emulated FTDI chip, as the D2XX driver presents it: opened by one client
// at a time, bit mode and transfer settings, a bounded receive queue and reads that wait for
// their bytes up to the read timeout. What sits behind the interface (the FPGA, an MPSSE engine)
// is an InterfacePeer. The class knows nothing of sockets, so it can sit behind any transport.
//
// Every open hands out a session number that later calls must carry: calls from a session that
// has ended (the device was unplugged in between) fail with FT_IO_ERROR, as on a real bus.
// Interfaces of one chip share one ChipLock; the peers run under it. An interface whose pins
// another interface of the chip has taken is cut off from its peer (see Ft2232Chip).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "ft2232/ft_status.h"

namespace ksim {

struct ChipLock {
    std::mutex mutex;
    std::condition_variable changed;  // bytes arrived, or the device went away
};

// The logic wired behind an interface.
class InterfacePeer {
  public:
    virtual ~InterfacePeer() = default;
    // Bytes the host wrote, with the interface's bit mode at that moment.
    virtual void from_host(uint8_t mode, std::span<const uint8_t> bytes) = 0;
    // Fills `room` with bytes ready for the host; returns how many.
    virtual size_t to_host(uint8_t mode, std::span<uint8_t> room) = 0;
};

// Settings the driver accepts and stores; the control interface shows them.
struct FtSettings {
    uint8_t bit_mode = kModeReset;
    uint8_t bit_mask = 0;
    uint32_t read_timeout_ms = 0;  // 0: reads wait until all bytes arrived, as the driver does
    uint32_t write_timeout_ms = 0;
    uint32_t usb_in_size = 4096;
    uint32_t usb_out_size = 4096;
    uint8_t latency_ms = 16;
    uint16_t flow_control = 0;
    uint8_t xon = 0;
    uint8_t xoff = 0;
    uint8_t event_char = 0;
    uint8_t event_enable = 0;
    uint8_t error_char = 0;
    uint8_t error_enable = 0;
};

class FtInterface {
  public:
    static constexpr size_t kReceiveQueueBytes = 256 * 1024;

    // Asked between waiting slices of a read; true ends the wait early (client gone, shutdown).
    using Abandoned = std::function<bool()>;

    FtInterface(ChipLock& lock, InterfacePeer& peer, uint16_t product_id);

    FtStatus open(uint64_t& session);
    FtStatus close(uint64_t session);
    FtStatus ee_read(uint64_t session, uint16_t& product_id);
    FtStatus reset_device(uint64_t session);
    FtStatus set_bit_mode(uint64_t session, uint8_t mask, uint8_t mode);
    FtStatus set_usb_parameters(uint64_t session, uint32_t in_size, uint32_t out_size);
    FtStatus set_chars(uint64_t session, uint8_t event_char, uint8_t event_enable,
                       uint8_t error_char, uint8_t error_enable);
    FtStatus set_timeouts(uint64_t session, uint32_t read_ms, uint32_t write_ms);
    FtStatus set_latency_timer(uint64_t session, uint8_t ms);
    FtStatus set_flow_control(uint64_t session, uint16_t flow, uint8_t xon, uint8_t xoff);
    FtStatus queue_status(uint64_t session, uint32_t& bytes);
    FtStatus write(uint64_t session, std::span<const uint8_t> data, uint32_t& accepted);
    // Returns at once when `length` bytes wait; otherwise waits until they arrived or the read
    // timeout ended and returns what came (possibly nothing) with FT_OK.
    FtStatus read(uint64_t session, uint32_t length, std::vector<uint8_t>& out,
                  const Abandoned& abandoned);
    // Appends to out up to `most` bytes that are waiting now, without waiting for more.
    FtStatus take_waiting(uint64_t session, uint32_t most, std::vector<uint8_t>& out);

    // Device side.
    void unplug();  // every session ends; the chip loses its settings and queue
    void plug();
    // The next `calls` writes accept at most `max_bytes` bytes each.
    void limit_writes(uint32_t max_bytes, uint32_t calls);
    // Moves what the peer has ready into the receive queue and wakes waiting readers.
    void pump();
    // While `fifo` (an interface of the same chip) runs the synchronous FIFO, this interface's
    // pins serve it: what the host writes here is taken but lost, and the peer sends nothing.
    void lend_pins_to(const FtInterface& fifo) { pins_lent_to_ = &fifo; }

    struct State {
        bool present;
        bool open;
        FtSettings settings;
        size_t queued;
    };
    State state() const;

  private:
    // Status of a call from `session`; the lock is held.
    FtStatus check(uint64_t session) const;
    void pump_locked();
    // True while the interface the pins are lent to runs its synchronous FIFO; the lock is held.
    bool cut_off() const;

    ChipLock& lock_;
    InterfacePeer& peer_;
    const uint16_t product_id_;

    bool present_ = true;
    uint64_t session_ = 0;  // 0: closed
    FtSettings settings_;
    std::deque<uint8_t> rx_;
    uint32_t write_limit_bytes_ = 0;
    uint32_t write_limit_calls_ = 0;
    const FtInterface* pins_lent_to_ = nullptr;
};

}  // namespace ksim
