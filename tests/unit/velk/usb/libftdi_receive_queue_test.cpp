/*
 * Tests the receive path of the libftdi backend. strip_modem_status removes the two status bytes
 * that start every bulk-in packet. ReceiveQueue joins the stripped data of successive transfers
 * into one byte stream. Reads take bytes either until an optional deadline or until the full count
 * has arrived. A failure recorded with fail ends waiting reads, and clear resets both the data and
 * the error. The tests build transfers as the chip lays them out, so packet boundaries fall at
 * exact, known offsets.
 */
#include "velk/usb/libftdi_receive_queue.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <numeric>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A bulk-in transfer as the chip sends it: every packet of packet_size bytes starts with the
// two modem-status bytes, then carries the next bytes of payload.
Bytes chip_transfer(const Bytes& payload, size_t packet_size) {
    Bytes transfer;
    size_t done = 0;
    // do-while so an empty payload still yields one packet made of the status bytes alone. A
    // payload of 511 with 512-byte packets gives 2+510 bytes, then 2+1.
    do {
        const size_t n = std::min(packet_size - 2, payload.size() - done);
        transfer.push_back(0x32);
        transfer.push_back(0x60);
        transfer.insert(transfer.end(), payload.begin() + static_cast<std::ptrdiff_t>(done),
                        payload.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
    } while (done < payload.size());
    return transfer;
}

// BYTE wraps after 255, so the values repeat every 256 bytes. Their order still shows any dropped,
// duplicated or reordered byte within such a span.
Bytes counting(size_t n) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), BYTE{0});
    return bytes;
}

// A deadline of now makes a read return at once with whatever is already queued.
ReceiveQueue::Clock::time_point already_passed() { return ReceiveQueue::Clock::now(); }

TEST(StripModemStatusTest, KeepsOnlyTheDataBytesOfEveryPacket) {
    struct Case {
        const char* name;
        size_t payload;
        size_t packet_size;
    };
    const Case cases[] = {
        {"status bytes alone", 0, 512},
        {"one short packet", 100, 512},
        {"exactly one full packet", 510, 512},
        {"one byte into the second packet", 511, 512},
        {"several packets and a short one", 3 * 510 + 7, 512},
        {"full-speed packets", 200, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = counting(c.payload);
        Bytes out;
        strip_modem_status(chip_transfer(payload, c.packet_size), c.packet_size, out);
        EXPECT_EQ(out, payload);
    }
}

// A packet size of 2 leaves no data room, so both packets contribute nothing. The 9 already in out
// survives, which shows the call appends rather than replaces.
TEST(StripModemStatusTest, AppendsAndSkipsPacketsTooShortForData) {
    Bytes out = {9};
    const Bytes two_status_packets = {0x32, 0x60, 0x32, 0x60};
    strip_modem_status(two_status_packets, 2, out);  // packets with no room for data
    strip_modem_status(Bytes{0x32, 0x60, 7, 8}, 512, out);
    EXPECT_EQ(out, (Bytes{9, 7, 8}));
}

TEST(ReceiveQueueTest, StreamStaysContinuousAcrossTransfersAndPacketBoundaries) {
    ReceiveQueue queue;
    const Bytes payload = counting(5000);
    // Two transfers, split in the middle of a packet's data.
    queue.push_transfer(chip_transfer(Bytes(payload.begin(), payload.begin() + 1234), 512), 512);
    queue.push_transfer(chip_transfer(Bytes(payload.begin() + 1234, payload.end()), 512), 512);
    EXPECT_EQ(queue.size(), payload.size());

    Bytes got;
    // The pieces sum to 5000 and cross packet edges, for example 1+509 ends exactly at the first
    // packet's data.
    for (DWORD piece : {1u, 509u, 2u, 1000u, 2048u, 1440u}) {
        Bytes buf(piece);
        const auto r = queue.read(buf.data(), piece, already_passed());
        ASSERT_EQ(r.count, piece);
        EXPECT_EQ(r.error, 0);
        got.insert(got.end(), buf.begin(), buf.end());
    }
    EXPECT_EQ(got, payload);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(ReceiveQueueTest, ReadAtItsDeadlineReturnsWhatArrived) {
    ReceiveQueue queue;
    queue.push_transfer(chip_transfer({1, 2, 3}, 512), 512);
    Bytes buf(10, 0);
    // With the deadline already reached, a short read counts as success: 3 of 10 bytes and no
    // error. An empty queue gives 0 and no error.
    const auto r = queue.read(buf.data(), 10, already_passed());
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), (Bytes{1, 2, 3}));

    const auto empty = queue.read(buf.data(), 10, already_passed());
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.error, 0);
}

TEST(ReceiveQueueTest, ReadWithoutDeadlineWaitsForAllItsBytes) {
    ReceiveQueue queue;
    const Bytes payload = counting(3000);
    // Five transfers of 700, 700, 700, 700 and 200 bytes arrive while the read without deadline
    // blocks until all 3000 bytes are present.
    std::thread device([&] {
        for (size_t start = 0; start < payload.size(); start += 700) {
            const auto end = std::min(payload.size(), start + 700);
            queue.push_transfer(chip_transfer(Bytes(payload.begin() + static_cast<long>(start),
                                                    payload.begin() + static_cast<long>(end)),
                                              512),
                                512);
        }
    });
    Bytes buf(payload.size());
    const auto r = queue.read(buf.data(), static_cast<DWORD>(buf.size()), std::nullopt);
    device.join();
    EXPECT_EQ(r.count, payload.size());
    EXPECT_EQ(buf, payload);
}

TEST(ReceiveQueueTest, AFailedTransferEndsAWaitingReadAfterTheBytesBeforeIt) {
    ReceiveQueue queue;
    queue.push_transfer(chip_transfer({4, 5}, 512), 512);
    // The failure arrives while the read may be waiting for 8 bytes. It must still hand over the 2
    // bytes queued before it, together with the error.
    std::thread device([&] { queue.fail(LIBUSB_ERROR_NO_DEVICE); });
    Bytes buf(8, 0);
    const auto r = queue.read(buf.data(), 8, std::nullopt);
    device.join();
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.error, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(queue.error(), LIBUSB_ERROR_NO_DEVICE);

    queue.fail(LIBUSB_ERROR_IO);  // the first failure is the one reported
    EXPECT_EQ(queue.error(), LIBUSB_ERROR_NO_DEVICE);

    // clear drops the recorded error as well, so the queue can be used again after a failure.
    queue.clear();
    EXPECT_EQ(queue.error(), 0);
    queue.push_transfer(chip_transfer({6}, 512), 512);
    EXPECT_EQ(queue.read(buf.data(), 1, already_passed()).count, 1u);
    EXPECT_EQ(buf[0], 6);
}

TEST(ReceiveQueueTest, HasRoomUntilItHoldsItsCapacityAndAgainAfterARead) {
    ReceiveQueue queue;
    EXPECT_TRUE(queue.has_room());
    // Filling exactly capacity payload bytes is what flips has_room. Reading a single byte is
    // enough to restore it.
    const Bytes payload(ReceiveQueue::capacity, 0xAB);
    queue.push_transfer(chip_transfer(payload, 512), 512);
    EXPECT_FALSE(queue.has_room());
    Bytes buf(1);
    queue.read(buf.data(), 1, already_passed());
    EXPECT_TRUE(queue.has_room());
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
