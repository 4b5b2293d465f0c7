#include "velk/daq/multi_reader.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "velk/core/velk_board.h"
#include "velk/usb/ftdi_board.h"

namespace {

std::string thread_name(const std::thread::id& id) {
    std::ostringstream s;
    s << id;
    return s.str();
}

}  // namespace

MultiReader* create_multi_reader(VelkBoard& board, uint32_t workers, uint32_t packet_size) {
    return new MultiReader(board.get_ftdi_board(), static_cast<int>(workers),
                           static_cast<int>(packet_size));
}

MultiReader::MultiReader(FTDI2XXBoard* board, int workers, int packet_size)
    : board(board),
      packet_size(static_cast<uint32_t>(std::max(packet_size, 1))),
      workers(static_cast<uint32_t>(std::max(workers, 1))) {}

MultiReader::~MultiReader() { stop(); }

void MultiReader::start() {
    if (running) return;
    LOG(DEBUG) << "Starting multi reader with " << workers << " readers";
    {
        std::lock_guard guard(failure_mutex);
        failure.reset();
    }
    running = true;
    for (uint32_t i = 0; i < workers; ++i) {
        threads.emplace_back(&MultiReader::work, this);
        LOG(DEBUG) << "Started worker thread at " << thread_name(threads.back().get_id());
    }
}

void MultiReader::async_read(std::function<void(unsigned char*, unsigned int)> cb) {
    callback = std::move(cb);
    start();
    threads.emplace_back(&MultiReader::join_blocks, this);
    LOG(DEBUG) << "Started join thread at " << thread_name(threads.back().get_id());
}

void MultiReader::set_failure_listener(std::function<void()> listener) {
    std::lock_guard guard(failure_mutex);
    failure_listener = std::move(listener);
}

bool MultiReader::failed() const {
    std::lock_guard guard(failure_mutex);
    return failure.has_value();
}

void MultiReader::rethrow_failure() const {
    std::lock_guard guard(failure_mutex);
    if (failure) throw *failure;
}

void MultiReader::fail(const std::string& message) {
    std::function<void()> listener;
    {
        std::lock_guard guard(failure_mutex);
        if (failure) return;
        failure = message;
        listener = failure_listener;
    }
    running = false;
    {
        std::lock_guard guard(full_mutex);
        full_cv.notify_all();
    }
    if (listener) listener();
}

MultiReader::Packet* MultiReader::take_free_packet() {
    {
        std::lock_guard guard(free_mutex);
        if (!free_list.empty()) {
            Packet* p = free_list.front();
            free_list.pop_front();
            p->size = 0;
            return p;
        }
    }
    return new Packet(packet_size);
}

void MultiReader::recycle(Packet* p) {
    std::lock_guard guard(free_mutex);
    free_list.push_front(p);
}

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

void MultiReader::work() {
    uint16_t empty = 0;
    try {
        while (running) {
            Packet* p = take_free_packet();
            DWORD n = 0;
            try {
                n = board->raw_read(p->data.data(), packet_size);
            } catch (...) {
                recycle(p);
                throw;
            }
            const bool timed_out = count_empty_read(n, empty);
            p->size = static_cast<uint32_t>(n);
            bool queued = false;
            {
                std::unique_lock lock(full_mutex);
                full_cv.wait(lock,
                             [&] { return !running || full_queue.size() < full_queue_capacity; });
                if (running) {
                    full_queue.push_back(p);
                    queued = true;
                }
            }
            full_cv.notify_all();
            if (!queued) recycle(p);
            if (timed_out) throw std::string("Aborting...");
        }
    } catch (const std::string& message) {
        fail(message);
    }
}

MultiReader::Packet* MultiReader::take_full_packet() {
    Packet* p = nullptr;
    {
        std::unique_lock lock(full_mutex);
        full_cv.wait(lock, [&] { return !running || !full_queue.empty(); });
        if (!running) return nullptr;
        p = full_queue.front();
        full_queue.pop_front();
    }
    full_cv.notify_all();
    return p;
}

void MultiReader::join_blocks() {
    const uint32_t capacity = block_size();
    std::vector<unsigned char> block(capacity);
    uint32_t fill = 0;
    try {
        while (running) {
            Packet* p = take_full_packet();
            if (p == nullptr) break;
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
            recycle(p);
        }
    } catch (const std::string& message) {
        fail(message);
    }
}

unsigned MultiReader::read(unsigned char* data, unsigned len) {
    if (len % packet_size != 0) throw std::string("Multi read size is not multiple of packet size");
    unsigned got = static_cast<unsigned>(std::min<size_t>(surplus.size(), len));
    std::copy_n(surplus.begin(), got, data);
    surplus.erase(surplus.begin(), surplus.begin() + got);
    while (got < len) {
        Packet* p = take_full_packet();
        if (p == nullptr) break;
        const unsigned fit = std::min(p->size, len - got);
        std::copy_n(p->data.begin(), fit, data + got);
        surplus.insert(surplus.end(), p->data.begin() + fit, p->data.begin() + p->size);
        got += fit;
        recycle(p);
    }
    rethrow_failure();
    return got;
}

void MultiReader::drain() {
    {
        std::lock_guard guard(full_mutex);
        for (Packet* p : full_queue) delete p;
        full_queue.clear();
        full_cv.notify_all();
    }
    std::lock_guard guard(free_mutex);
    for (Packet* p : free_list) delete p;
    free_list.clear();
}

void MultiReader::stop() {
    running = false;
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
