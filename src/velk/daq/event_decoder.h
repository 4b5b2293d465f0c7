// Decoder of the DAQ frame stream. Frames are bit-packed, most significant bit first: the top
// H = ceil(log2 W) bits of a frame's first byte name its writer, the next U[i] bits hold the
// value, padding fills the last byte. After every K = 16 x N frames the stream carries a
// checkpoint byte 0xAA; the first byte of the stream belongs to no frame.
//
// The reader's join thread feeds blocks into a 1 MiB ring and decodes them into one batch per
// writer; an accepted checkpoint commits the batches to the ready queue, and the emitter thread
// hands them to the callback. Corruption drops the open interval and resynchronises on the next
// 0xAA after the last accepted checkpoint.
//
// Any exception on the join thread or the emitter (a failing callback, a failure of the
// reader) fails the ready queue, which ends both threads and every wait of the owner; the
// stop operations rethrow it once every thread is joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/daq/bounded_queue.h"
#include "velk/daq/stop_check.h"
#include "velk/usb/d2xx.h"

class MultiReader;
class Sink;

struct WriterBatch {
    static constexpr uint16_t capacity = 4096;
    uint8_t writer = 0;
    uint64_t values[capacity];
    uint16_t count = 0;
    // Highest count the batch reached since it was last zeroed: values beyond it are still zero,
    // so handing the batch out again zeroes only what was used.
    uint16_t used = capacity;
};

class EventDecoder {
  public:
    using Callback = std::function<void(int, int, uint64_t*)>;

    static constexpr uint32_t ring_size = 1u << 20;
    static constexpr uint32_t ring_mask = ring_size - 1;
    static constexpr uint8_t checkpoint_byte = 0xAA;
    // The ready queue holds at most this many batches before a commit waits.
    static constexpr size_t ready_limit = 1023;

    // Throws when the layout cannot be decoded safely: no writer, more than 256 writers, a
    // frame wider than 64 bits, or a checkpoint interval beyond the batch capacity.
    EventDecoder(MultiReader* reader, std::vector<int> frame_bits, int frames_between_checks);
    ~EventDecoder();
    EventDecoder(const EventDecoder&) = delete;
    EventDecoder& operator=(const EventDecoder&) = delete;

    // H = ceil(log2 W), computed in floating point as the firmware documentation does.
    static uint8_t header_width(size_t writers);
    // The layout as acquire's option gives it: "-w 40 40".
    static std::string layout_option(const std::vector<int>& frame_bits);
    // Throws the constructor's message for a layout it would refuse.
    static void check_layout(const std::vector<int>& frame_bits, int frames_between_checks);

    // Without a reader (null) the owner feeds receive_data itself; the emitter runs all the same.
    void async_decode(Callback cb);
    void receive_data(BYTE* data, DWORD len);
    bool decode_event();
    bool reset_to_mark();
    void emit_events_to_cb();
    // Both stop operations end their wait early on a failure, or when stop_early, asked at
    // short intervals, answers true; they stop the reader and the emitter and rethrow a failure
    // of the reader or of the callback once every thread is joined.
    uint64_t stop_after_events(uint64_t events, const StopCheck& stop_early = {});
    uint64_t stop_after_milliseconds(uint64_t msecs, const StopCheck& stop_early = {});
    // Stops the reader, then the emitter; nothing once stopped.
    void stop();
    void dump_to_file(uint32_t from, uint32_t to, std::string path);

    uint64_t get_errors() const { return errors; }
    // Every byte received ends up once in one of: the stream's first byte, a delivered frame or
    // checkpoint, the discarded bytes, or the bytes since the last accepted checkpoint (or
    // resynchronisation) that are still being decoded.
    uint64_t get_discarded_bytes() const { return discarded_bytes; }
    uint64_t get_total_bytes() const { return total_bytes; }
    // Values of the accepted intervals: delivered, or waiting for the emitter.
    uint64_t get_committed_events() const { return committed_events; }
    // Checkpoint intervals accepted so far.
    uint64_t get_intervals() const { return intervals; }
    uint64_t get_emitted_events() const;
    uint8_t get_header_bits() const { return header_bits; }
    int get_byte_span(int writer) const { return byte_span.at(static_cast<size_t>(writer)); }
    int get_extra_bits(int writer) const { return extra_bits.at(static_cast<size_t>(writer)); }
    int get_checkpoint_interval() const { return checkpoint_interval; }

    // Optional hex dump of every received byte; not owned; set before async_decode.
    Sink* raw_sink = nullptr;

  private:
    using BatchPtr = std::unique_ptr<WriterBatch>;

    void store_block(const BYTE* data, uint32_t len);
    // Drops undecoded bytes that the next block would overwrite and resynchronises after it.
    void guard_ring_overflow(uint32_t len);
    // Hands the open interval's batches to the emitter; returns the bytes of their frames.
    uint64_t commit();
    // Drops the values of the open interval and counts one error.
    void drop_open_interval();
    // Moves the mark to new_mark: of the bytes it passes, `kept` were delivered, the others
    // are discarded.
    void settle(uint32_t new_mark, uint64_t kept);
    BatchPtr hand_out_batch(uint8_t writer);
    void wake_emitted_waiters();
    // Waits up to patience; true once `events` values were delivered or the chain failed.
    bool wait_for_events(uint64_t events, std::chrono::milliseconds patience);
    // Waits up to patience; true once the chain failed.
    bool wait_for_failure(std::chrono::milliseconds patience);
    void fail(std::exception_ptr failure);
    void rethrow_failures();

    std::vector<int> frame_bits;
    std::vector<int> extra_bits;
    std::vector<int> byte_span;
    uint8_t header_bits = 0;
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> discarded_bytes{0};
    std::atomic<uint64_t> total_bytes{0};
    std::atomic<uint64_t> intervals{0};
    std::atomic<uint64_t> committed_events{0};
    MultiReader* reader;
    Callback callback;
    std::vector<BatchPtr> batches;
    struct FreeRing {
        void operator()(uint8_t* ring) const { std::free(ring); }
    };
    std::unique_ptr<uint8_t[], FreeRing> circ_buf;
    uint32_t c_cur = 1;
    uint32_t c_nf = 0;
    uint32_t mark = 0;
    // Where the search for a checkpoint goes on: the bytes from the mark up to here hold none.
    uint32_t searched = 0;
    bool lead_byte_pending = true;
    int checkpoint_interval = 0;
    int writers;
    int fc = 0;
    std::atomic<bool> alive{false};
    bool stopped = false;
    std::thread emitter;
    mutable std::mutex emitted_mutex;
    std::condition_variable emitted_cv;
    uint64_t emitted_events = 0;
    // Committed batches for the emitter: a commit waits while it holds more than ready_limit.
    BoundedQueue<BatchPtr> ready{ready_limit + 1};
    std::mutex pool_mutex;
    std::deque<BatchPtr> pool;
    std::atomic<bool> failed{false};
};
