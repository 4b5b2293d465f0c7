/*
 * Exercises a blocking queue of fixed capacity that hands items out either in push order or,
 * through push_at, in ticket order whatever the arrival order. Threads are started to block on a
 * full queue, an empty one or a ticket too far ahead, and the tests show how pop, close, fail and
 * reopen release them. Close ends waits with false or nullopt, fail rethrows its first exception
 * to waiters and later callers, and reopen restores an empty queue that counts tickets from zero.
 */
#include "velk/daq/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to get through; used only to show that one is.
constexpr auto kSettle = 50ms;

std::vector<int> pop_all(BoundedQueue<int>& q, size_t n) {
    std::vector<int> out;
    // value() throws std::bad_optional_access when pop hands out nothing, so a closed queue fails
    // the test instead of yielding a default.
    for (size_t i = 0; i < n; ++i) out.push_back(q.pop().value());
    return out;
}

TEST(BoundedQueueTest, PushWaitsForRoomAndItemsLeaveInPushOrder) {
    BoundedQueue<int> q(2);
    ASSERT_TRUE(q.push(1));
    ASSERT_TRUE(q.push(2));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        EXPECT_TRUE(q.push(3));
        pushed = true;
    });
    std::this_thread::sleep_for(kSettle);
    // The producer stays blocked while two items fill the queue; popping one frees the room it
    // waits for.
    EXPECT_FALSE(pushed) << "a third item went into a queue of two";
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.pop(), 1);
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(pop_all(q, 2), (std::vector<int>{2, 3}));
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueueTest, PopWaitsForAnItem) {
    BoundedQueue<int> q(4);
    std::atomic<bool> popped{false};
    std::thread consumer([&] {
        EXPECT_EQ(q.pop(), 7);
        popped = true;
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(popped);
    q.push(7);
    consumer.join();
    EXPECT_TRUE(popped);
}

// Tickets handed out in stream order, items arriving in any order: the next ticket is awaited
// even while later ones are there, and the capacity counts from the oldest ticket not taken.
TEST(BoundedQueueTest, TicketsLeaveInTicketOrderWhateverTheArrivalOrder) {
    BoundedQueue<int> q(3);
    ASSERT_TRUE(q.push_at(2, 102));
    ASSERT_TRUE(q.push_at(1, 101));
    // Items 1 and 2 are queued but ticket 0 is not, so the timed pop gives up empty.
    EXPECT_EQ(q.pop_for(10ms), std::nullopt) << "ticket 0 has not arrived";
    std::atomic<bool> far_pushed{false};
    std::thread far([&] {
        EXPECT_TRUE(q.push_at(3, 103));
        far_pushed = true;
    });
    std::this_thread::sleep_for(kSettle);
    // With capacity 3 counted from ticket 0, tickets 0 to 2 fit; ticket 3 waits until ticket 0 is
    // taken.
    EXPECT_FALSE(far_pushed) << "ticket 3 is three ahead of ticket 0";
    ASSERT_TRUE(q.push_at(0, 100));
    EXPECT_EQ(q.pop(), 100);
    far.join();
    EXPECT_EQ(pop_all(q, 3), (std::vector<int>{101, 102, 103}));
}

TEST(BoundedQueueTest, TicketUsedTwiceIsRefused) {
    BoundedQueue<int> q(4);
    ASSERT_TRUE(q.push_at(1, 1));
    // A ticket is refused while its item is queued and, as the last line shows, after it was
    // popped too.
    EXPECT_THROW(q.push_at(1, 1), std::logic_error);
    ASSERT_TRUE(q.push_at(0, 0));
    EXPECT_EQ(pop_all(q, 2), (std::vector<int>{0, 1}));
    EXPECT_THROW(q.push_at(0, 0), std::logic_error);
}

TEST(BoundedQueueTest, CloseWakesEveryWaiterAndEndsTheQueue) {
    BoundedQueue<int> full(1);
    full.push(1);
    BoundedQueue<int> ahead(1);
    BoundedQueue<int> empty(1);
    // Three waits of three kinds: room in a full queue, a ticket beyond capacity (5 with capacity
    // 1), and an item in an empty queue; close must end each.
    std::thread producer([&] { EXPECT_FALSE(full.push(2)); });
    std::thread ordered([&] { EXPECT_FALSE(ahead.push_at(5, 5)); });
    std::thread consumer([&] { EXPECT_EQ(empty.pop(), std::nullopt); });
    std::this_thread::sleep_for(kSettle);
    full.close();
    ahead.close();
    empty.close();
    producer.join();
    ordered.join();
    consumer.join();
    // The item left behind is not handed out; later calls neither wait nor queue.
    EXPECT_EQ(full.pop(), std::nullopt);
    EXPECT_EQ(full.pop_for(1h), std::nullopt);
    EXPECT_FALSE(empty.push(3));
    EXPECT_TRUE(full.closed());
    // Closing records no exception, unlike fail.
    EXPECT_EQ(full.failure(), nullptr);
}

// The failure keeps its type: a std::string, a std::exception or anything else.
TEST(BoundedQueueTest, FailureReachesWaitersAndLaterCallsAndTheFirstOneIsKept) {
    BoundedQueue<int> q(1);
    std::string waiter_saw;
    std::thread consumer([&] {
        try {
            q.pop();
        } catch (const std::runtime_error& e) {
            waiter_saw = e.what();
        }
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(q.fail(std::make_exception_ptr(std::runtime_error("link lost"))));
    consumer.join();
    EXPECT_EQ(waiter_saw, "link lost");
    // A second fail returns false and its std::string is dropped: later calls still throw the
    // first runtime_error.
    EXPECT_FALSE(q.fail(std::make_exception_ptr(std::string("Aborting..."))));
    EXPECT_THROW(q.push(1), std::runtime_error);
    EXPECT_THROW(q.pop_for(1h), std::runtime_error);
    EXPECT_TRUE(q.closed());

    BoundedQueue<int> other(1);
    other.push(1);
    // The same holds for a blocked producer and a failure outside std::runtime_error.
    std::thread producer([&] { EXPECT_THROW(other.push(2), std::bad_alloc); });
    std::this_thread::sleep_for(kSettle);
    other.fail(std::make_exception_ptr(std::bad_alloc()));
    producer.join();
    try {
        other.pop();
        ADD_FAILURE() << "no failure";
    } catch (const std::bad_alloc&) {
    }
}

TEST(BoundedQueueTest, ReopenedQueueIsEmptyWithoutFailureAndCountsTicketsFromZero) {
    // A move-only item type, so push_at and pop must work without copies.
    BoundedQueue<std::unique_ptr<int>> q(2);
    q.push_at(0, std::make_unique<int>(1));
    q.push_at(1, std::make_unique<int>(2));
    ASSERT_EQ(*q.pop().value(), 1);
    q.fail(std::make_exception_ptr(std::string("Aborting...")));
    // Reopen drops item 2, still queued, clears the failure and resets tickets, so ticket 0 is
    // accepted again.
    q.reopen();
    EXPECT_FALSE(q.closed());
    EXPECT_EQ(q.failure(), nullptr);
    EXPECT_EQ(q.size(), 0u);
    ASSERT_TRUE(q.push_at(0, std::make_unique<int>(3)));
    EXPECT_EQ(*q.pop().value(), 3);
}

// Many producers numbering their items, one consumer: every item once, in ticket order.
TEST(BoundedQueueTest, ConcurrentTicketProducersDeliverEveryItemInOrder) {
    constexpr uint64_t kItems = 20000;
    // Capacity 8 against 20000 items keeps producers blocked often, each holding a ticket that may
    // be ahead of the consumer.
    BoundedQueue<uint64_t> q(8);
    std::atomic<uint64_t> next_ticket{0};
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i) {
        producers.emplace_back([&] {
            // Tickets come from one shared counter, so each of 0 to 19999 is pushed exactly once
            // by whichever thread drew it; a draw past kItems ends that producer's loop.
            for (uint64_t t = next_ticket++; t < kItems; t = next_ticket++) q.push_at(t, t);
        });
    }
    std::vector<uint64_t> popped;
    for (uint64_t i = 0; i < kItems; ++i) popped.push_back(q.pop().value());
    // Joined only after all pops: a producer can finish only once the consumer has made room for
    // its last ticket.
    for (std::thread& p : producers) p.join();
    std::vector<uint64_t> expected(kItems);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_TRUE(popped == expected);
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
