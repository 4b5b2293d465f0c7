// The queue between the threads of the acquisition chain: bounded, so a slow consumer holds its
// producers back instead of growing memory, and closable, so a stop or a failure wakes every
// thread that waits on it.
//
// Items leave in ticket order. `push` numbers items in the order of its calls; producers that
// number their items themselves (readers sharing one byte stream, each numbering its packet
// as it reads it) use `push_at`, and an item that arrives before an earlier one waits in its
// slot until the earlier one came and left. A queue is fed by one of the two, never both.
//
// `close` ends the queue: waiting and later pushes return false and drop their item, pops
// return nothing, even with items left. `fail` closes it with a failure that waiting and later
// calls rethrow, so the thread that waits on the queue learns why its producers stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(size_t capacity) : slots(capacity > 0 ? capacity : 1) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    size_t capacity() const { return slots.size(); }

    // Waits for room; false when the queue is closed.
    bool push(T item) {
        std::unique_lock lock(mutex);
        return place(lock, next_ticket++, std::move(item));
    }

    // Waits until the item's slot is within capacity of the oldest item not yet taken; false
    // when the queue is closed. Each ticket from 0 on is pushed once.
    bool push_at(uint64_t ticket, T item) {
        std::unique_lock lock(mutex);
        return place(lock, ticket, std::move(item));
    }

    // Waits for the next item in ticket order; nothing once the queue is closed.
    std::optional<T> pop() {
        std::unique_lock lock(mutex);
        item_ready.wait(lock, [&] { return is_closed || slot(head).has_value(); });
        return take(lock);
    }

    // As pop, but also nothing when no item came within patience.
    std::optional<T> pop_for(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex);
        item_ready.wait_for(lock, patience, [&] { return is_closed || slot(head).has_value(); });
        return take(lock);
    }

    void close() {
        {
            std::lock_guard guard(mutex);
            is_closed = true;
        }
        wake_all();
    }

    // Closes the queue with a failure; true when it is the first one (later ones are dropped).
    bool fail(std::exception_ptr failure) {
        bool first = false;
        {
            std::lock_guard guard(mutex);
            first = !failed_with;
            if (first) failed_with = std::move(failure);
            is_closed = true;
        }
        wake_all();
        return first;
    }

    // Empty and open again, tickets from 0, no failure.
    void reopen() {
        std::lock_guard guard(mutex);
        for (std::optional<T>& s : slots) s.reset();
        head = 0;
        next_ticket = 0;
        held = 0;
        is_closed = false;
        failed_with = nullptr;
    }

    // Drops every item held.
    void clear() {
        {
            std::lock_guard guard(mutex);
            for (std::optional<T>& s : slots) s.reset();
            held = 0;
        }
        wake_all();
    }

    bool closed() const {
        std::lock_guard guard(mutex);
        return is_closed;
    }

    std::exception_ptr failure() const {
        std::lock_guard guard(mutex);
        return failed_with;
    }

    size_t size() const {
        std::lock_guard guard(mutex);
        return held;
    }

  private:
    std::optional<T>& slot(uint64_t ticket) { return slots[ticket % slots.size()]; }

    void rethrow_failure() const {
        if (failed_with) std::rethrow_exception(failed_with);
    }

    bool place(std::unique_lock<std::mutex>& lock, uint64_t ticket, T item) {
        room.wait(lock, [&] { return is_closed || ticket < head + slots.size(); });
        rethrow_failure();
        if (is_closed) return false;
        if (ticket < head || slot(ticket).has_value())
            throw std::logic_error("BoundedQueue ticket pushed twice");
        slot(ticket) = std::move(item);
        ++held;
        lock.unlock();
        item_ready.notify_all();
        return true;
    }

    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        rethrow_failure();
        if (is_closed || !slot(head).has_value()) return std::nullopt;
        std::optional<T> item = std::move(slot(head));
        slot(head).reset();
        ++head;
        --held;
        lock.unlock();
        room.notify_all();
        return item;
    }

    void wake_all() {
        item_ready.notify_all();
        room.notify_all();
    }

    mutable std::mutex mutex;
    std::condition_variable room;
    std::condition_variable item_ready;
    std::vector<std::optional<T>> slots;
    uint64_t head = 0;  // ticket of the next item to take
    uint64_t next_ticket = 0;
    size_t held = 0;
    bool is_closed = false;
    std::exception_ptr failed_with;
};
