// Parallel reader of the board's data stream: worker threads read fixed-size packets from
// channel 0 into a bounded queue; the consumer takes them synchronously (`read`) or lets a join
// thread reassemble them into blocks of 2 x packet_size x workers bytes for a callback.
//
// Workers take turns on the channel: a packet is read and numbered under one lock, and the
// queue hands packets out in number order, so the bytes keep their stream order whatever the
// number of workers and whichever worker queues its packet first.
//
// A failure on a worker or the join thread (an empty stream, a USB error, a failing consumer,
// any exception) fails the queue, which stops every thread of the reader and is kept: `read`
// and `rethrow_failure` throw it on the caller's thread, and the failure listener lets a
// waiting owner wake up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velk/daq/bounded_queue.h"
#include "velk/daq/stop_check.h"

class FTDI2XXBoard;
class VelkBoard;

class MultiReader {
  public:
    static constexpr size_t full_queue_capacity = 512;
    static constexpr uint32_t default_timeout = 10;

    MultiReader(FTDI2XXBoard* board, int workers, int packet_size);
    ~MultiReader();
    MultiReader(const MultiReader&) = delete;
    MultiReader& operator=(const MultiReader&) = delete;

    void start();
    void async_read(std::function<void(unsigned char*, unsigned int)> callback);
    // Gathers len bytes; returns fewer once the reader stopped, or when stop_early, asked
    // while no packet comes, answers true.
    unsigned read(unsigned char* data, unsigned len, const StopCheck& stop_early = {});
    void stop();

    uint32_t get_packet_size() const { return packet_size; }
    uint32_t get_workers() const { return workers; }
    uint32_t block_size() const { return 2 * packet_size * workers; }
    bool is_running() const { return running; }

    // Called once, from the failing thread with no lock held, when a thread of the reader fails.
    void set_failure_listener(std::function<void()> listener);
    bool failed() const { return failure() != nullptr; }
    std::exception_ptr failure() const { return full_queue.failure(); }
    // Throws the kept failure, if any.
    void rethrow_failure() const;

    // Consecutive empty reads before the acquisition is aborted; 1000 with crt_wait.
    uint32_t timeout = default_timeout;
    bool crt_wait = false;

  private:
    struct Packet {
        explicit Packet(uint32_t capacity) : data(capacity) {}
        std::vector<unsigned char> data;
        uint32_t size = 0;
    };
    using PacketPtr = std::unique_ptr<Packet>;

    void work();
    void join_blocks();
    void fail(std::exception_ptr failure);
    PacketPtr take_free_packet();
    void recycle(PacketPtr p);
    // Reads one packet from the channel; returns its number in the stream.
    uint64_t read_packet(Packet& p);
    std::optional<PacketPtr> take_full_packet(const StopCheck& stop_early);
    void drain();
    // Notes one read of n bytes; true when the empty-stream limit was reached.
    bool count_empty_read(uint32_t n, uint16_t& empty);

    FTDI2XXBoard* board;
    std::function<void(unsigned char*, unsigned int)> callback;
    uint32_t packet_size;
    uint32_t workers;

    // One worker on the channel at a time; the packet numbers follow the reads.
    std::mutex read_mutex;
    uint64_t next_packet = 0;
    BoundedQueue<PacketPtr> full_queue{full_queue_capacity};
    std::mutex free_mutex;
    std::deque<PacketPtr> free_list;
    std::deque<std::thread> threads;
    std::atomic<bool> running{false};

    // Bytes of the last packet taken by `read` that did not fit the caller's buffer.
    std::vector<unsigned char> surplus;

    std::mutex listener_mutex;
    std::function<void()> failure_listener;
};

// The board's factory operation; the caller owns the reader. It lives here, not in VelkBoard,
// because the acquisition layer sits above the board layer.
MultiReader* create_multi_reader(VelkBoard& board, uint32_t workers, uint32_t packet_size);
