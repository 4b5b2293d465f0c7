/*
 * Reads the board's stream on several worker threads and delivers it in stream order, either to
 * read on the caller's thread or to a join thread that cuts it into blocks for a callback. Workers
 * take packets from the free list, read and number them, and push them into full_queue at that
 * number; consumers pop them in number order and recycle the packets. full_queue is also the
 * reader's state: closed until start, reopened by start, closed by stop, and failed by the first
 * exception of any thread.
 */
#include "velk/daq/multi_reader.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "velk/core/velk_board.h"
#include "velk/usb/ftdi_board.h"

namespace {

std::string thread_name(const std::thread::id& id) {
    std::ostringstream s;
    s << id;
    return s.str();
}

}  // namespace

// Uses the board's FTDI channel; the constructor clamps workers and packet_size to at least 1.
MultiReader* create_multi_reader(VelkBoard& board, uint32_t workers, uint32_t packet_size) {
    return new MultiReader(board.get_ftdi_board(), static_cast<int>(workers),
                           static_cast<int>(packet_size));
}

MultiReader::MultiReader(FTDI2XXBoard* board, int workers, int packet_size)
    : board(board),
      packet_size(static_cast<uint32_t>(std::max(packet_size, 1))),
      workers(static_cast<uint32_t>(std::max(workers, 1))) {
    // Until started, a read finds the queue closed and returns at once.
    full_queue.close();
}

MultiReader::~MultiReader() { stop(); }

void MultiReader::start() {
    // Threads left by a failure wait for stop(): starting again would forget the failure.
    if (running || !threads.empty()) return;
    LOG(DEBUG) << "Starting multi reader with " << workers << " readers";
    // Numbering restarts at 0 with the reopened queue, which hands packets out in number order.
    full_queue.reopen();
    next_packet = 0;
    surplus.clear();
    running = true;
    for (uint32_t i = 0; i < workers; ++i) {
        threads.emplace_back(&MultiReader::work, this);
        LOG(DEBUG) << "Started worker thread at " << thread_name(threads.back().get_id());
    }
}

// start() may return early when the reader is already running; the join thread is added anyway.
void MultiReader::async_read(std::function<void(unsigned char*, unsigned int)> cb) {
    callback = std::move(cb);
    start();
    threads.emplace_back(&MultiReader::join_blocks, this);
    LOG(DEBUG) << "Started join thread at " << thread_name(threads.back().get_id());
}

void MultiReader::set_failure_listener(std::function<void()> listener) {
    std::lock_guard guard(listener_mutex);
    failure_listener = std::move(listener);
}

void MultiReader::rethrow_failure() const {
    if (std::exception_ptr e = failure()) std::rethrow_exception(e);
}

// Only a failure that the queue takes clears running and calls the listener, which is copied under
// its lock and called after the lock is released.
void MultiReader::fail(std::exception_ptr e) {
    if (!full_queue.fail(std::move(e))) return;
    running = false;
    std::function<void()> listener;
    {
        std::lock_guard guard(listener_mutex);
        listener = failure_listener;
    }
    if (listener) listener();
}

// Without a recycled packet a new one is allocated, so the pool grows with what is queued.
MultiReader::PacketPtr MultiReader::take_free_packet() {
    {
        std::lock_guard guard(free_mutex);
        if (!free_list.empty()) {
            PacketPtr p = std::move(free_list.front());
            free_list.pop_front();
            p->size = 0;
            return p;
        }
    }
    return std::make_unique<Packet>(packet_size);
}

void MultiReader::recycle(PacketPtr p) {
    std::lock_guard guard(free_mutex);
    free_list.push_front(std::move(p));
}

// Only zero-byte reads add to the count; any read with data resets it. With timeout 10, the tenth
// empty read in a row returns true.
bool MultiReader::count_empty_read(uint32_t n, uint16_t& empty) {
    if (n < packet_size) {
        LOG(DEBUG) << "Read size " << n << " < " << packet_size << " (" << empty << ")";
        empty = n == 0 ? static_cast<uint16_t>(empty + 1) : 0;
    } else {
        empty = 0;
    }
    if (crt_wait && empty % 10 == 9)
        LOG(INFO) << "Waiting for the Slave board for CRT test (" << empty / 10 << ")...";
    if (empty < timeout) return false;
    if (crt_wait) {
        LOG(ERROR) << "TIMEOUT (" << timeout / 10
                   << " s): Slave board not present or RJ-45 cable is damaged.";
        LOG(ERROR) << "...by the way... Did the Slave board started acquisition, and it is not "
                      "configured as Master?";
    } else {
        LOG(ERROR) << "DAQ empty acquisition (event rate < 1 Hz). Check board connectivity / HV "
                      "power...";
    }
    return true;
}

uint64_t MultiReader::read_packet(Packet& p) {
    std::lock_guard guard(read_mutex);
    p.size = static_cast<uint32_t>(board->raw_read(p.data.data(), packet_size));
    return next_packet++;
}

void MultiReader::work() {
    // Each worker counts its own run of empty reads.
    uint16_t empty = 0;
    try {
        while (running) {
            PacketPtr p = take_free_packet();
            const uint64_t number = read_packet(*p);
            const bool timed_out = count_empty_read(p->size, empty);
            // A packet read after the stop began is not queued.
            full_queue.push_at(number, std::move(p));
            // The packet is queued before the abort like any other; the thrown std::string is
            // caught below and becomes the reader's failure.
            if (timed_out) throw std::string("Aborting...");
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

std::optional<MultiReader::PacketPtr> MultiReader::take_full_packet(const StopCheck& stop_early) {
    if (!stop_early) return full_queue.pop();
    // Asked before every packet, so that a steady stream cannot keep the caller from stopping.
    while (!stop_early()) {
        // Each wait lasts at most stop_check_interval; a closed queue ends the loop with no
        // packet, so read returns short.
        std::optional<PacketPtr> p = full_queue.pop_for(stop_check_interval);
        if (p || full_queue.closed()) return p;
    }
    return std::nullopt;
}

// The callback sees only full blocks: with packet_size 512 and 4 workers, one 4096-byte block per
// eight full packets. Bytes of an unfinished block when the queue ends are not handed on.
void MultiReader::join_blocks() {
    const uint32_t capacity = block_size();
    std::vector<unsigned char> block(capacity);
    uint32_t fill = 0;
    try {
        while (std::optional<PacketPtr> taken = full_queue.pop()) {
            PacketPtr p = std::move(*taken);
            uint32_t done = 0;
            while (done < p->size) {
                const uint32_t piece = std::min(capacity - fill, p->size - done);
                std::memcpy(block.data() + fill, p->data.data() + done, piece);
                fill += piece;
                done += piece;
                if (fill == capacity) {
                    callback(block.data(), capacity);
                    fill = 0;
                }
            }
            recycle(std::move(p));
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

// For len 1024, 100 surplus bytes and 512-byte packets: 100 bytes, then 512, then 412 of the next
// packet, whose last 100 bytes become the new surplus.
unsigned MultiReader::read(unsigned char* data, unsigned len, const StopCheck& stop_early) {
    if (len % packet_size != 0) throw std::string("Multi read size is not multiple of packet size");
    unsigned got = static_cast<unsigned>(std::min<size_t>(surplus.size(), len));
    std::copy_n(surplus.begin(), got, data);
    surplus.erase(surplus.begin(), surplus.begin() + got);
    while (got < len) {
        std::optional<PacketPtr> taken = take_full_packet(stop_early);
        if (!taken) break;
        PacketPtr p = std::move(*taken);
        const unsigned fit = std::min(p->size, len - got);
        std::copy_n(p->data.begin(), fit, data + got);
        surplus.insert(surplus.end(), p->data.begin() + fit, p->data.begin() + p->size);
        got += fit;
        recycle(std::move(p));
    }
    // A kept failure is thrown even after bytes were gathered.
    rethrow_failure();
    return got;
}

void MultiReader::drain() {
    full_queue.clear();
    std::lock_guard guard(free_mutex);
    free_list.clear();
}

// Queued packets are dropped before each join and once more at the end; the free list goes too, so
// the next run allocates afresh.
void MultiReader::stop() {
    running = false;
    // Wakes workers waiting for room and a consumer waiting for data; a worker blocked in a
    // USB read returns within the read time-out.
    full_queue.close();
    LOG(DEBUG) << "Stopping reader";
    while (!threads.empty()) {
        LOG(DEBUG) << "Draining queues";
        drain();
        LOG(DEBUG) << "Waiting for worker " << thread_name(threads.front().get_id())
                   << " to finish...";
        threads.front().join();
        LOG(DEBUG) << "Popping worker";
        threads.pop_front();
    }
    LOG(DEBUG) << "Last drain of deques";
    drain();
    LOG(DEBUG) << "Out of worker";
}
