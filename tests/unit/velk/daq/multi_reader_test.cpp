/*
 * Drives MultiReader against a scripted fake board from StreamBoardScope, where each test sets the
 * bytes, delays, statuses or exceptions that successive channel reads produce, and UsbLogCapture
 * records the reader's log lines by level. Each test constructs a reader with a worker count and a
 * packet size, then either pulls bytes synchronously with start() and read() or receives blocks
 * through async_read(), and always calls stop() before checking results. Assertions cover stream
 * order, buffer bounds, exact log wording, how many threads were started and joined, and how
 * worker failures reach the caller.
 */
#include "velk/daq/multi_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>

#include "stream_d2xx.h"
#include "thrown_by.h"
#include "usb_log_capture.h"

namespace {

// Bytes count up from first and wrap modulo 256 because BYTE is an unsigned byte, so any slice
// shows exactly where it came from in the stream.
std::vector<BYTE> counting_bytes(size_t n, BYTE first = 0) {
    std::vector<BYTE> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    // rfind(prefix, 0) can only match at position 0, so this counts the lines that start with
    // prefix.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

class MultiReaderTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so log capture ends before the fake board is torn
    // down.
    StreamBoardScope scope;
    UsbLogCapture logs;  // after the board, whose set-up is not the reader's business
};

TEST_F(MultiReaderTest, ReaderNeverStartedReadsNothingAndStopsQuietly) {
    MultiReader reader(scope.board(), 1, 16);
    std::vector<unsigned char> buffer(32);
    // Without start() no worker fills the queues, so read returns 0 rather than blocking.
    EXPECT_EQ(reader.read(buffer.data(), 32), 0u);
    reader.stop();
    EXPECT_EQ(
        logs.at(el::Level::Debug),
        (std::vector<std::string>{"Stopping reader", "Last drain of deques", "Out of worker"}));
    // stop() on a reader that was never started must not touch the channel at all.
    EXPECT_EQ(scope.stream().reads(), 0u);
}

TEST_F(MultiReaderTest, ReadLengthMustBeAMultipleOfThePacketSize) {
    // 3000 is not a multiple of the 2048-byte packet, so read refuses the request before doing any
    // work; thrown_by returns the thrown message, or an empty string when nothing is thrown.
    MultiReader reader(scope.board(), 1, 2048);
    std::vector<unsigned char> buffer(3000);
    EXPECT_EQ(thrown_by([&] { reader.read(buffer.data(), 3000); }),
              "Multi read size is not multiple of packet size");
}

TEST_F(MultiReaderTest, StartingTwiceCreatesTheWorkersOnce) {
    MultiReader reader(scope.board(), 1, 16);
    // A large timeout, 32768, keeps the reader waiting while scripted reads arrive instead of
    // ending the run.
    reader.timeout = 1u << 15;
    reader.start();
    reader.start();
    reader.stop();
    // The second start() must be a no-op: with one worker, exactly one start line and one join
    // line appear.
    EXPECT_EQ(count_prefix(logs.at(el::Level::Debug), "Started worker thread at "), 1);
    EXPECT_EQ(count_prefix(logs.at(el::Level::Debug), "Waiting for worker "), 1);
}

// Short reads shift the running offset; the packet that no longer fits must not be written past
// the caller's buffer, and its rest comes with the next call.
TEST_F(MultiReaderTest, SynchronousReadKeepsStreamOrderAndNeverOverrunsTheBuffer) {
    const std::vector<BYTE> data = counting_bytes(64);
    // Per-read results are 10 bytes, nothing, 16 bytes and 16 bytes; the remaining 22 bytes are
    // pushed after them, so packet boundaries never line up with the 16-byte packet size.
    scope.stream().script({std::vector<BYTE>(data.begin(), data.begin() + 10),
                           {},
                           std::vector<BYTE>(data.begin() + 10, data.begin() + 26),
                           std::vector<BYTE>(data.begin() + 26, data.begin() + 42)});
    scope.stream().push(std::vector<BYTE>(data.begin() + 42, data.end()));
    MultiReader reader(scope.board(), 1, 16);
    reader.timeout = 1u << 15;
    reader.start();
    // Eight guard bytes of 0xEE sit past the 32 requested; they must survive untouched to prove no
    // packet spilled over the end.
    std::vector<unsigned char> first(32 + 8, 0xEE);
    ASSERT_EQ(reader.read(first.data(), 32), 32u);
    EXPECT_EQ(std::vector<BYTE>(first.begin(), first.begin() + 32),
              std::vector<BYTE>(data.begin(), data.begin() + 32));
    EXPECT_EQ(std::vector<BYTE>(first.begin() + 32, first.end()), std::vector<BYTE>(8, 0xEE));
    std::vector<unsigned char> second(32);
    ASSERT_EQ(reader.read(second.data(), 32), 32u);
    // The second call must begin exactly at byte 32, picking up the rest of the packet that did
    // not fit in the first call.
    EXPECT_EQ(second, std::vector<BYTE>(data.begin() + 32, data.end()));
    reader.stop();
}

TEST_F(MultiReaderTest, JoinThreadDeliversOnlyWholeBlocksInStreamOrder) {
    const std::vector<BYTE> data = counting_bytes(100);
    scope.stream().script({std::vector<BYTE>(data.begin(), data.begin() + 5), {}});
    scope.stream().push(std::vector<BYTE>(data.begin() + 5, data.end()));
    // One worker with 8-byte packets gives 16-byte blocks, following the 2 x packet x workers size
    // shown in the four-worker test.
    MultiReader reader(scope.board(), 1, 8);
    reader.timeout = 1u << 15;
    std::mutex m;
    std::vector<BYTE> received;
    std::vector<unsigned> sizes;
    std::atomic<size_t> total{0};
    // The callback runs on the join thread, so the vectors are guarded by the mutex and total is
    // atomic for the spin loop below.
    reader.async_read([&](unsigned char* block, unsigned n) {
        std::lock_guard guard(m);
        received.insert(received.end(), block, block + n);
        sizes.push_back(n);
        total += n;
    });
    while (total < 96) std::this_thread::yield();
    reader.stop();
    // 100 bytes make six blocks of 16; the last four bytes never form a block.
    EXPECT_EQ(sizes, std::vector<unsigned>(6, 16));
    EXPECT_EQ(received, std::vector<BYTE>(data.begin(), data.begin() + 96));
    EXPECT_EQ(count_prefix(logs.at(el::Level::Debug), "Started join thread at "), 1);
}

TEST_F(MultiReaderTest, TenthEmptyReadInARowAbortsTheAcquisition) {
    // Nine empty reads, a short one that restarts the count, then silence.
    std::vector<std::vector<BYTE>> reads(9);
    reads.push_back({1, 2, 3});
    // Trace: empty reads 0 to 8 are logged, the 3-byte read is logged with (9) and restarts the
    // count, then ten more empty reads 0 to 9 follow, and the tenth aborts; that is 9 + 1 + 10 =
    // 20 reads and 19 empty-read lines, of which only the last carries (9).
    scope.stream().script(reads);
    // Zero wait makes each empty read return at once, so the run needs no real time.
    scope.stream().read_wait = std::chrono::milliseconds(0);
    MultiReader reader(scope.board(), 1, 16);
    reader.start();
    std::vector<unsigned char> buffer(1024);
    EXPECT_EQ(thrown_by([&] { reader.read(buffer.data(), 1024); }), "Aborting...");
    reader.stop();
    EXPECT_EQ(scope.stream().reads(), 20u);
    const auto debug = logs.at(el::Level::Debug);
    EXPECT_EQ(count_prefix(debug, "Read size 0 < 16 ("), 19);
    EXPECT_EQ(count_prefix(debug, "Read size 3 < 16 (9)"), 1);
    EXPECT_EQ(count_prefix(debug, "Read size 0 < 16 (9)"), 1);
    EXPECT_EQ(logs.at(el::Level::Error),
              (std::vector<std::string>{"DAQ empty acquisition (event rate < 1 Hz). Check board "
                                        "connectivity / HV power..."}));
}

TEST_F(MultiReaderTest, CoincidenceMasterWaitsForTheSlaveAndTimesOutWithItsOwnWording) {
    scope.stream().read_wait = std::chrono::milliseconds(0);
    MultiReader reader(scope.board(), 1, 16);
    // With crt_wait set and timeout 1000, the master logs 100 numbered waiting lines, 0 to 99,
    // before the timeout error that names 100 s.
    reader.timeout = 1000;
    reader.crt_wait = true;
    reader.start();
    std::vector<unsigned char> buffer(16);
    EXPECT_EQ(thrown_by([&] { reader.read(buffer.data(), 16); }), "Aborting...");
    reader.stop();
    const auto info = logs.at(el::Level::Info);
    ASSERT_EQ(info.size(), 100u);
    EXPECT_EQ(info.front(), "Waiting for the Slave board for CRT test (0)...");
    EXPECT_EQ(info[1], "Waiting for the Slave board for CRT test (1)...");
    EXPECT_EQ(info.back(), "Waiting for the Slave board for CRT test (99)...");
    EXPECT_EQ(logs.at(el::Level::Error),
              (std::vector<std::string>{
                  "TIMEOUT (100 s): Slave board not present or RJ-45 cable is damaged.",
                  "...by the way... Did the Slave board started acquisition, and it is not "
                  "configured as Master?"}));
}

TEST_F(MultiReaderTest, UsbErrorOnAWorkerReachesTheReadingThread) {
    // Every channel read returns FT_IO_ERROR; the message that reaches read() must name both the
    // channel check and the status.
    scope.stream().fail_reads(FT_IO_ERROR);
    MultiReader reader(scope.board(), 1, 16);
    bool told = false;
    std::mutex m;
    // The listener may be called from a worker thread, hence the mutex around told here and again
    // before it is read.
    reader.set_failure_listener([&] {
        std::lock_guard guard(m);
        told = true;
    });
    reader.start();
    std::vector<unsigned char> buffer(16);
    const std::string message = thrown_by([&] { reader.read(buffer.data(), 16); });
    reader.stop();
    EXPECT_NE(message.find("FTDI2XXChannel status invalid at "), std::string::npos) << message;
    EXPECT_NE(message.find("FT_IO_ERROR"), std::string::npos) << message;
    std::lock_guard guard(m);
    EXPECT_TRUE(told);
}

// Workers take turns on the channel: a read that takes long does not let a later read get its
// packet into the queue first, whether the bytes are taken synchronously or as blocks.
TEST_F(MultiReaderTest, FourWorkersKeepStreamOrderWhenReadsCompleteOutOfOrder) {
    using std::chrono::milliseconds;
    const std::vector<BYTE> data = counting_bytes(16 * 24);
    // Uneven per-read delays let later reads finish before earlier ones, which is the case where
    // the channel turn-taking must still keep packets in stream order.
    const std::vector<milliseconds> delays = {milliseconds(30), milliseconds(0), milliseconds(0),
                                              milliseconds(20), milliseconds(0), milliseconds(5),
                                              milliseconds(0),  milliseconds(10)};
    // Both delivery paths are checked with the same data and delays, each against a fresh board so
    // one pass leaves nothing in the stream for the next.
    for (const bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "join thread" : "synchronous read");
        StreamBoardScope stream_scope;
        stream_scope.stream().delay_reads(delays);
        stream_scope.stream().push(data);
        // Four workers with 16-byte packets over 384 bytes, that is 24 packets.
        MultiReader reader(stream_scope.board(), 4, 16);
        reader.timeout = 1u << 15;
        std::vector<BYTE> received;
        if (blocks) {
            std::mutex m;
            std::atomic<size_t> total{0};
            reader.async_read([&](unsigned char* block, unsigned n) {
                std::lock_guard guard(m);
                received.insert(received.end(), block, block + n);
                total += n;
            });
            // Blocks of 2 x 16 x 4 bytes: the stream makes three.
            while (total < data.size()) std::this_thread::yield();
            reader.stop();
        } else {
            reader.start();
            received.resize(data.size());
            // The whole 384-byte stream is requested in one call, which returns only once every
            // byte has arrived in order.
            ASSERT_EQ(reader.read(received.data(), static_cast<unsigned>(data.size())),
                      data.size());
            reader.stop();
        }
        EXPECT_EQ(received, data);
    }
}

// Not only the tool's own std::string failures: whatever a worker throws reaches the caller
// with its type and text, and every thread is joined.
TEST_F(MultiReaderTest, AnyExceptionOnAWorkerReachesTheReadingThread) {
    // Neither failure is a std::string: one is a standard runtime_error and the other is
    // std::bad_alloc.
    const std::exception_ptr failures[] = {
        std::make_exception_ptr(std::runtime_error("USB link lost")),
        std::make_exception_ptr(std::bad_alloc()),
    };
    for (const std::exception_ptr& failure : failures) {
        StreamBoardScope stream_scope;
        stream_scope.stream().throw_from_reads(failure);
        MultiReader reader(stream_scope.board(), 4, 16);
        reader.start();
        std::vector<unsigned char> buffer(16);
        std::string caught;
        try {
            reader.read(buffer.data(), 16);
        } catch (const std::exception& e) {
            caught = e.what();
        }
        reader.stop();
        // Rethrowing the original gives the expected what() text, which for bad_alloc depends on
        // the library.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(caught, e.what());
        }
        EXPECT_FALSE(reader.is_running());
        // All four workers must be popped even though one of them failed.
        EXPECT_EQ(count_prefix(logs.at(el::Level::Debug), "Popping worker"), 4);
        // Cleared so the next pass counts only its own worker lines.
        logs.clear();
    }
}

// A worker may fail before the owner adds the join thread: the reader is not started afresh,
// and the failure is not forgotten.
TEST_F(MultiReaderTest, FailureBeforeTheJoinThreadStartsIsKept) {
    scope.stream().throw_from_reads(std::make_exception_ptr(std::runtime_error("USB link lost")));
    MultiReader reader(scope.board(), 2, 16);
    reader.start();
    while (!reader.failed()) std::this_thread::yield();
    // async_read after the failure must neither start the two workers again nor clear the stored
    // failure.
    reader.async_read([](unsigned char*, unsigned) {});
    reader.stop();
    EXPECT_EQ(count_prefix(logs.at(el::Level::Debug), "Started worker thread at "), 2);
    EXPECT_THROW(reader.rethrow_failure(), std::runtime_error);
}

}  // namespace
