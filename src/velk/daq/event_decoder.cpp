#include "velk/daq/event_decoder.h"

#include <easylogging++.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>

#include "velk/daq/multi_reader.h"
#include "velk/daq/sink.h"

namespace {

constexpr size_t max_writers = 256;
constexpr int max_frame_bits = 64;

std::string hex_byte(uint8_t b) {
    std::ostringstream s;
    s << std::hex << unsigned{b};
    return s.str();
}

}  // namespace

uint8_t EventDecoder::header_width(size_t writers) {
    return static_cast<uint8_t>(std::ceil(std::log2(static_cast<double>(writers))));
}

std::string EventDecoder::layout_option(const std::vector<int>& bits) {
    std::string option = "-w";
    for (int b : bits) option += " " + std::to_string(b);
    return option;
}

void EventDecoder::check_layout(const std::vector<int>& bits, int frames_between_checks) {
    if (bits.empty() || bits.size() > max_writers)
        throw std::string("The decoder needs between 1 and 256 writers, not ") +
            std::to_string(bits.size());
    if (frames_between_checks < 1 || frames_between_checks > WriterBatch::capacity / 16)
        throw std::string("Frames between checkpoints must be between 1 and 256, not ") +
            std::to_string(frames_between_checks);
    const int header = header_width(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] < 1 || bits[i] + header > max_frame_bits)
            throw std::string("Frame of writer ") + std::to_string(i) + " has " +
                std::to_string(bits[i]) + " user bits; a frame holds 1 to 64 bits with its header";
    }
}

EventDecoder::EventDecoder(MultiReader* reader, std::vector<int> bits, int frames_between_checks)
    : frame_bits(std::move(bits)),
      reader(reader),
      // calloc: memory fresh from the system is zero already, and no page of the ring is
      // touched before a byte arrives there.
      circ_buf(static_cast<uint8_t*>(std::calloc(ring_size, 1))),
      writers(static_cast<int>(frame_bits.size())) {
    if (circ_buf == nullptr) throw std::bad_alloc();
    check_layout(frame_bits, frames_between_checks);
    checkpoint_interval = 16 * frames_between_checks;
    header_bits = header_width(frame_bits.size());
    LOG(DEBUG) << "Number of writers: " << writers;
    for (int i = 0; i < writers; ++i) {
        const int user = frame_bits[static_cast<size_t>(i)];
        const int total = header_bits + user;
        byte_span.push_back((total + 7) / 8);
        extra_bits.push_back(total % 8);
        LOG(DEBUG) << "Writer " << i << " has frame size of " << total << " bits (" << user
                   << " for user data + " << unsigned{header_bits} << " for header). That's a "
                   << byte_span.back() << " byte span with " << extra_bits.back()
                   << " extra bits to carry in the last byte";
    }
    for (int i = 0; i < writers; ++i) batches.push_back(hand_out_batch(static_cast<uint8_t>(i)));
    LOG(DEBUG) << "Expecting checkpoint every " << checkpoint_interval << " frames";
}

EventDecoder::~EventDecoder() {
    // The reader's join thread must not feed a decoder that is gone.
    if (emitter.joinable()) stop();
}

void EventDecoder::async_decode(Callback cb) {
    callback = std::move(cb);
    if (alive) return;
    if (reader != nullptr) {
        reader->set_failure_listener([this] { fail(reader->failure()); });
        // A reader that failed before it had a listener.
        if (reader->failed()) fail(reader->failure());
    }
    alive = true;
    emitter = std::thread(&EventDecoder::emit_events_to_cb, this);
    if (reader != nullptr)
        reader->async_read([this](unsigned char* data, unsigned len) { receive_data(data, len); });
}

void EventDecoder::receive_data(BYTE* data, DWORD len) {
    LOG(TRACE) << "Received " << len << " bytes of data to decode";
    total_bytes += len;
    // Pieces of half the ring keep a large block from overwriting itself.
    constexpr uint32_t piece = ring_size / 2;
    for (DWORD done = 0; done < len; done += piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<DWORD>(piece, len - done));
        guard_ring_overflow(n);
        store_block(data + done, n);
        if (raw_sink != nullptr) raw_sink->write_hex(data + done, n);
        while (decode_event()) {
        }
    }
}

void EventDecoder::store_block(const BYTE* data, uint32_t len) {
    const uint32_t first = std::min(len, ring_size - c_nf);
    std::memcpy(circ_buf.get() + c_nf, data, first);
    std::memcpy(circ_buf.get(), data + first, len - first);
    c_nf = (c_nf + len) & ring_mask;
}

void EventDecoder::guard_ring_overflow(uint32_t len) {
    // Bytes from the mark on may still be searched for a checkpoint; the ring keeps one
    // position free so that a full ring is not mistaken for an empty one.
    // c_cur never lies before the mark, so the bytes from the mark on are all that is kept.
    if (((c_nf - mark) & ring_mask) + len < ring_size) return;
    LOG(DEBUG) << "Ring overflow: " << ((c_nf - mark) & ring_mask)
               << " bytes since the last checkpoint are lost";
    // Counted as an error; the search for a checkpoint starts with the bytes that follow.
    drop_open_interval();
    settle(c_nf, 0);
    c_cur = c_nf;
    fc = 0;
}

void EventDecoder::settle(uint32_t new_mark, uint64_t kept) {
    uint64_t passed = (new_mark - mark) & ring_mask;
    if (lead_byte_pending) {
        // The stream's first byte belongs to no frame; it is not lost either.
        lead_byte_pending = false;
        --passed;
    }
    discarded_bytes += passed - kept;
    mark = new_mark;
    searched = new_mark;
}

bool EventDecoder::decode_event() {
    if (c_cur == 0) LOG(DEBUG) << "First byte of circ buf is 0x" << hex_byte(circ_buf[0]);
    if (c_cur == c_nf) return false;
    if (fc == checkpoint_interval) {
        if (circ_buf[c_cur] == checkpoint_byte) {
            // The interval's frames and its checkpoint are delivered, the rest since the mark
            // (frames dropped by a resynchronisation that found no checkpoint) is lost.
            const uint64_t kept = commit() + 1;
            c_cur = (c_cur + 1) & ring_mask;
            settle(c_cur, kept);
        } else {
            LOG(DEBUG) << "Missed checkpoint at " << c_cur << " of " << c_nf << " (fc " << fc
                       << " of expected " << checkpoint_interval << ")";
            reset_to_mark();
        }
        fc = 0;
        if (c_cur == c_nf) return false;
    }
    const uint8_t first = circ_buf[c_cur];
    const unsigned id = writers > 1 ? first >> (8 - header_bits) : 0;
    if (id >= static_cast<unsigned>(writers)) {
        LOG(DEBUG) << "Invalid writer id. Got id " << id << " and there are " << writers
                   << " on byte position " << c_cur << " with byte value " << hex_byte(first);
        return reset_to_mark();
    }
    const uint32_t span = static_cast<uint32_t>(byte_span[id]);
    // A frame is decoded only once the byte after it has arrived.
    if (((c_nf - c_cur) & ring_mask) <= span) {
        LOG(TRACE) << "c_cur got to c_nf " << c_nf;
        return false;
    }
    uint64_t value = header_bits > 0 ? (first & (0xFFu >> header_bits)) : first;
    if (c_cur + span <= ring_size) {
        const uint8_t* p = circ_buf.get() + c_cur;
        for (uint32_t k = 1; k < span; ++k) value = value << 8 | p[k];
    } else {
        for (uint32_t k = 1; k < span; ++k) value = value << 8 | circ_buf[(c_cur + k) & ring_mask];
    }
    const int extra = extra_bits[id];
    if (extra > 0) value >>= 8 - extra;
    c_cur = (c_cur + span) & ring_mask;
    BatchPtr& batch = batches[id];
    if (batch == nullptr) batch = hand_out_batch(static_cast<uint8_t>(id));
    batch->values[batch->count++] = value;
    ++fc;
    return true;
}

EventDecoder::BatchPtr EventDecoder::hand_out_batch(uint8_t writer) {
    BatchPtr b;
    {
        std::lock_guard guard(pool_mutex);
        if (!pool.empty()) {
            b = std::move(pool.back());
            pool.pop_back();
        }
    }
    // Default-initialised, not value-initialised: the values used are zeroed below.
    if (b == nullptr) b.reset(new WriterBatch);
    b->writer = writer;
    const uint16_t dirty = std::max(b->used, b->count);
    std::memset(b->values, 0, sizeof(uint64_t) * dirty);
    b->count = 0;
    b->used = 0;
    return b;
}

uint64_t EventDecoder::commit() {
    ++intervals;
    uint64_t bytes = 0;
    uint64_t values = 0;
    for (size_t i = 0; i < batches.size(); ++i) {
        if (batches[i] == nullptr) continue;
        bytes += uint64_t{batches[i]->count} * static_cast<uint64_t>(byte_span[i]);
        values += batches[i]->count;
    }
    committed_events += values;
    // A batch that finds the queue closed is dropped: the run is stopping.
    for (BatchPtr& b : batches) {
        if (b != nullptr) ready.push(std::move(b));
    }
    return bytes;
}

void EventDecoder::drop_open_interval() {
    for (BatchPtr& b : batches) {
        if (b == nullptr) continue;
        b->used = std::max(b->used, b->count);
        b->count = 0;
    }
    ++errors;
}

bool EventDecoder::reset_to_mark() {
    drop_open_interval();
    if (mark != c_nf && ((mark + 1) & ring_mask) != c_nf) {
        // The bytes an earlier search looked at since the mark hold no checkpoint: a stream
        // without one, arriving in small blocks, is searched once, not again with each block.
        for (uint32_t p = searched; ((p + 1) & ring_mask) != c_nf; p = (p + 1) & ring_mask) {
            if (circ_buf[p] != checkpoint_byte) continue;
            c_cur = (p + 1) & ring_mask;
            LOG(DEBUG) << "Resetting to " << c_cur << " from " << mark;
            // Everything from the mark to the byte taken as a checkpoint is lost.
            settle(c_cur, 0);
            return true;
        }
        searched = (c_nf - 1) & ring_mask;
    }
    LOG(DEBUG) << "Could not reset to mark. Waiting until there is more data available";
    return false;
}

void EventDecoder::emit_events_to_cb() {
    try {
        while (std::optional<BatchPtr> taken = ready.pop()) {
            BatchPtr b = std::move(*taken);
            const uint16_t count = b->count;
            if (count > 0) callback(b->writer, count, b->values);
            {
                std::lock_guard guard(pool_mutex);
                pool.push_back(std::move(b));
            }
            {
                std::lock_guard guard(emitted_mutex);
                emitted_events += count;
            }
            emitted_cv.notify_all();
        }
    } catch (...) {
        fail(std::current_exception());
    }
    LOG(DEBUG) << "Exited emitter thread";
}

void EventDecoder::fail(std::exception_ptr e) {
    // Wakes the emitter and a commit waiting for room; both leave with the failure.
    ready.fail(std::move(e));
    failed = true;
    alive = false;
    wake_emitted_waiters();
}

void EventDecoder::wake_emitted_waiters() {
    { std::lock_guard guard(emitted_mutex); }
    emitted_cv.notify_all();
}

void EventDecoder::rethrow_failures() {
    if (reader != nullptr) reader->rethrow_failure();
    if (std::exception_ptr e = ready.failure()) std::rethrow_exception(e);
}

uint64_t EventDecoder::get_emitted_events() const {
    std::lock_guard guard(emitted_mutex);
    return emitted_events;
}

bool EventDecoder::wait_for_events(uint64_t events, std::chrono::milliseconds patience) {
    std::unique_lock lock(emitted_mutex);
    return emitted_cv.wait_for(lock, patience, [&] { return emitted_events >= events || failed; });
}

bool EventDecoder::wait_for_failure(std::chrono::milliseconds patience) {
    std::unique_lock lock(emitted_mutex);
    return emitted_cv.wait_for(lock, patience, [&] { return failed.load(); });
}

void EventDecoder::stop() {
    if (stopped) return;
    stopped = true;
    LOG(DEBUG) << "Read requested events. Requesting stop from reader";
    if (reader != nullptr) reader->stop();
    LOG(DEBUG) << "Reader stopped";
    alive = false;
    ready.close();
    LOG(DEBUG) << "Requested stop for event emmitter";
    if (emitter.joinable()) emitter.join();
    LOG(DEBUG) << "Event emmitter stopped";
}

uint64_t EventDecoder::stop_after_events(uint64_t events, const StopCheck& stop_early) {
    while (!wait_for_events(events, stop_check_interval)) {
        if (stop_early && stop_early()) break;
    }
    stop();
    rethrow_failures();
    return get_emitted_events();
}

uint64_t EventDecoder::stop_after_milliseconds(uint64_t msecs, const StopCheck& stop_early) {
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + std::chrono::milliseconds(msecs);
    for (clock::time_point now = clock::now(); now < end; now = clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        if (wait_for_failure(std::min(left, stop_check_interval))) break;
        if (stop_early && stop_early()) break;
    }
    alive = false;
    ready.close();
    LOG(DEBUG) << "Read events for requested time. Requesting stop from reader";
    stop();
    rethrow_failures();
    return get_emitted_events();
}

void EventDecoder::dump_to_file(uint32_t from, uint32_t to, std::string path) {
    LOG(DEBUG) << "Dumping to " << path << " from " << from << " to " << to;
    Sink dump;
    dump.open(path);
    for (uint32_t p = from & ring_mask; p != (to & ring_mask); p = (p + 1) & ring_mask)
        dump.write_hex(&circ_buf[p], 1);
}
