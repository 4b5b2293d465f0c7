// Parallel reader of the board's data stream: worker threads read fixed-size packets from
// channel 0 into a bounded queue; the consumer takes them synchronously (`read`) or lets a join
// thread reassemble them into blocks of 2 x packet_size x workers bytes for a callback.
//
// A failure on a worker or the join thread (an empty stream, a USB error, a failing consumer)
// stops the reader and is kept: `read` and `rethrow_failure` throw it on the caller's thread,
// and the failure listener lets a waiting owner wake up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    unsigned read(unsigned char* data, unsigned len);
    void stop();

    uint32_t get_packet_size() const { return packet_size; }
    uint32_t get_workers() const { return workers; }
    uint32_t block_size() const { return 2 * packet_size * workers; }
    bool is_running() const { return running; }

    // Called once, from the failing thread with no lock held, when a thread of the reader fails.
    void set_failure_listener(std::function<void()> listener);
    bool failed() const;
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

    void work();
    void join_blocks();
    void fail(const std::string& message);
    Packet* take_free_packet();
    void recycle(Packet* p);
    // Oldest packet of the full queue; null once the reader stopped.
    Packet* take_full_packet();
    void drain();
    // Notes one read of n bytes; true when the empty-stream limit was reached.
    bool count_empty_read(uint32_t n, uint16_t& empty);

    FTDI2XXBoard* board;
    std::function<void(unsigned char*, unsigned int)> callback;
    uint32_t packet_size;
    uint32_t workers;

    std::condition_variable full_cv;
    std::mutex full_mutex;
    std::deque<Packet*> full_queue;
    std::mutex free_mutex;
    std::deque<Packet*> free_list;
    std::deque<std::thread> threads;
    std::atomic<bool> running{false};

    // Bytes of the last packet taken by `read` that did not fit the caller's buffer.
    std::vector<unsigned char> surplus;

    mutable std::mutex failure_mutex;
    std::optional<std::string> failure;
    std::function<void()> failure_listener;
};

// The board's factory operation; the caller owns the reader. It lives here, not in VelkBoard,
// because the acquisition layer sits above the board layer.
MultiReader* create_multi_reader(VelkBoard& board, uint32_t workers, uint32_t packet_size);
