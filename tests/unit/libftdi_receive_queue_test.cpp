/*
 * A byte queue between a polled device source and its readers: fill pulls up to one chunk from the
 * source into the queue, and read hands out queued bytes first, then polls the source only for
 * what is still missing until a timeout predicate says stop. A device error comes back together
 * with the bytes already delivered. The queue stops polling once it holds capacity bytes, clear
 * empties it, and a source claiming more bytes than were asked for is counted as exactly the
 * amount asked.
 */
#include "velk/usb/libftdi_receive_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A device that hands out its bytes in the pieces given, then nothing; or fails with `error`
// once its pieces are used up, when error is set.
struct ScriptedDevice {
    // Served front first; a smaller request leaves the rest of a piece for the next call, and an
    // empty piece yields one poll with no bytes.
    std::deque<Bytes> pieces;
    // Returned once the pieces run out; the default 0 then means no bytes, not an error.
    int error = 0;
    // The size asked for in each call, in order.
    std::vector<int> asked;

    ReceiveQueue::Source source() {
        return [this](BYTE* buf, int size) {
            asked.push_back(size);
            if (pieces.empty()) return error;
            Bytes& piece = pieces.front();
            const int n = std::min<int>(size, static_cast<int>(piece.size()));
            std::copy_n(piece.begin(), n, buf);
            piece.erase(piece.begin(), piece.begin() + n);
            if (piece.empty()) pieces.pop_front();
            return n;
        };
    }
};

// Times out after the given number of checks.
std::function<bool()> after_checks(int checks) {
    // Answers false `checks` times, then true from then on.
    return [checks]() mutable { return checks-- <= 0; };
}

TEST(ReceiveQueueTest, CountsWhatArrivedAndServesItFirst) {
    ScriptedDevice device;
    device.pieces = {{1, 2, 3}, {4, 5}, {6, 7, 8, 9}};
    ReceiveQueue queue;

    EXPECT_EQ(queue.fill(device.source()).count, 3u);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.fill(device.source()).count, 2u);
    EXPECT_EQ(queue.size(), 5u);

    Bytes out(4, 0);
    ReceiveQueue::Result r = queue.read(out.data(), 4, device.source(), after_checks(10));
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(queue.size(), 1u);
    // Four bytes are wanted and five are queued, so the device is not polled.
    EXPECT_EQ(device.asked.size(), 2u);  // served from the queue alone

    out.assign(6, 0);
    r = queue.read(out.data(), 6, device.source(), after_checks(10));
    EXPECT_EQ(r.count, 5u);
    EXPECT_EQ(out, (Bytes{5, 6, 7, 8, 9, 0}));
    // One byte was left queued, so the device is asked for 6 - 1 = 5 and delivers the four it has.
    EXPECT_EQ(device.asked[2], 5);  // asks the device for what is missing only
}

TEST(ReceiveQueueTest, ReadReturnsWhatArrivedWhenTheTimeoutEnds) {
    ScriptedDevice device;
    // The device delivers 1, then nothing, then 2, then nothing more; the read ends on its timeout
    // with two bytes and no error.
    device.pieces = {{1}, {}, {2}};
    ReceiveQueue queue;
    Bytes out(8, 0);
    ReceiveQueue::Result r = queue.read(out.data(), 8, device.source(), after_checks(5));
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(device.asked.size(), 5u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
}

TEST(ReceiveQueueTest, ReportsADeviceErrorWithWhatWasDelivered) {
    ScriptedDevice device;
    device.pieces = {{7, 7}};
    device.error = -1;
    ReceiveQueue queue;
    Bytes out(4, 0);
    // The read takes both bytes, then meets the error and returns them with it; a later fill
    // reports the same error and queues nothing.
    ReceiveQueue::Result r = queue.read(out.data(), 4, device.source(), after_checks(100));
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.error, -1);

    ReceiveQueue::Result polled = queue.fill(device.source());
    EXPECT_EQ(polled.error, -1);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(ReceiveQueueTest, StopsPollingWhenFullAndForgetsOnClear) {
    ScriptedDevice device;
    const size_t chunks = ReceiveQueue::capacity / ReceiveQueue::fill_chunk;
    // One chunk more than fits: the last fill finds the queue full and doesn't poll, so the device
    // is asked only chunks times.
    for (size_t i = 0; i <= chunks; ++i)
        device.pieces.push_back(Bytes(ReceiveQueue::fill_chunk, 1));
    ReceiveQueue queue;
    for (size_t i = 0; i <= chunks; ++i) queue.fill(device.source());
    EXPECT_EQ(queue.size(), ReceiveQueue::capacity);
    EXPECT_EQ(device.asked.size(), chunks);

    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
}

TEST(ReceiveQueueTest, IgnoresASourceClaimingMoreThanAsked) {
    ReceiveQueue queue;
    Bytes out(3, 0);
    // Writes nothing and claims size + 100 bytes.
    auto liar = [](BYTE*, int size) { return size + 100; };
    ReceiveQueue::Result r = queue.read(out.data(), 3, liar, after_checks(10));
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(queue.fill(liar).count, static_cast<DWORD>(ReceiveQueue::fill_chunk));
}

}  // namespace
