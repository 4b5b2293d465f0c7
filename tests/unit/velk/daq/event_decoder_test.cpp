#include "velk/daq/event_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "stream_d2xx.h"
#include "thrown_by.h"
#include "usb_log_capture.h"
#include "velk/daq/multi_reader.h"

namespace {

using Values = std::vector<uint64_t>;

struct Batch {
    int writer;
    Values values;
    bool operator==(const Batch&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Batch& b) {
    os << "{" << b.writer << ":";
    for (uint64_t v : b.values) os << " " << v;
    return os << "}";
}

// Builds a frame stream bit by bit, independently of the decoder's byte arithmetic.
class StreamBuilder {
  public:
    explicit StreamBuilder(std::vector<int> bits, uint8_t junk = 0x5C) : bits_(std::move(bits)) {
        header_ = static_cast<int>(std::ceil(std::log2(static_cast<double>(bits_.size()))));
        bytes.push_back(junk);
    }
    StreamBuilder& frame(unsigned writer, uint64_t value) {
        std::vector<bool> b;
        for (int i = header_ - 1; i >= 0; --i) b.push_back((writer >> i) & 1);
        for (int i = bits_.at(writer) - 1; i >= 0; --i) b.push_back((value >> i) & 1);
        while (b.size() % 8 != 0) b.push_back(false);
        for (size_t i = 0; i < b.size(); i += 8) {
            BYTE byte = 0;
            for (size_t k = 0; k < 8; ++k) byte = static_cast<BYTE>(byte << 1 | b[i + k]);
            bytes.push_back(byte);
        }
        return *this;
    }
    // count frames, round robin from writer 0, values first, first + 1, ... per writer.
    StreamBuilder& interval(int count, uint64_t first) {
        for (int i = 0; i < count; ++i) {
            const unsigned w = static_cast<unsigned>(i) % bits_.size();
            frame(w, first + static_cast<uint64_t>(i) / bits_.size());
        }
        return *this;
    }
    StreamBuilder& raw(std::vector<BYTE> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    StreamBuilder& checkpoint() { return raw({0xAA}); }

    std::vector<BYTE> bytes;

  private:
    std::vector<int> bits_;
    int header_;
};

// The batches one interval of `count` frames from `first` on yields, writer by writer.
std::vector<Batch> batches_of(size_t writers, int count, uint64_t first) {
    std::vector<Batch> out;
    for (size_t w = 0; w < writers; ++w) {
        Batch b{static_cast<int>(w), {}};
        for (int i = static_cast<int>(w); i < count; i += static_cast<int>(writers))
            b.values.push_back(first + static_cast<uint64_t>(i) / writers);
        out.push_back(b);
    }
    return out;
}

struct Outcome {
    std::vector<Batch> batches;
    uint64_t emitted;
    uint64_t errors;
    uint64_t discarded;
    uint64_t total;
    uint64_t intervals;
};

// Runs the whole chain (reader on a scripted channel, decoder, emitter) over `bytes` until they
// are consumed and `expected_values` were delivered, or a generous deadline passes. Packet size
// 0 hands the decoder the whole stream as one block, so how a resynchronisation ends does not
// depend on how much of the stream has arrived.
Outcome run_chain(std::vector<BYTE> bytes, const std::vector<int>& bits, int n,
                  uint64_t expected_values, int packet_size = 0) {
    StreamBoardScope scope;
    if (packet_size == 0) packet_size = static_cast<int>(bytes.size() + 1) / 2;
    const size_t block = 2u * static_cast<size_t>(packet_size);
    while (bytes.size() % block != 0) bytes.push_back(0x00);
    scope.stream().push(bytes);
    MultiReader reader(scope.board(), 1, packet_size);
    reader.timeout = 1u << 15;
    EventDecoder decoder(&reader, bits, n);
    Outcome out{};
    std::mutex m;
    reader.start();
    decoder.async_decode([&](int writer, int count, uint64_t* values) {
        std::lock_guard guard(m);
        out.batches.push_back({writer, Values(values, values + count)});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((decoder.get_total_bytes() < bytes.size() ||
            decoder.get_emitted_events() < expected_values) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out.emitted = decoder.stop_after_milliseconds(0);
    out.errors = decoder.get_errors();
    out.discarded = decoder.get_discarded_bytes();
    out.total = decoder.get_total_bytes();
    out.intervals = decoder.get_intervals();
    return out;
}

struct DecodeCase {
    const char* name;
    std::vector<int> bits;
    int n;  // checkpoint parameter: 16 n frames per interval
    std::vector<BYTE> stream;
    std::vector<Batch> expected;
    uint64_t errors;
    uint64_t discarded;
};

// Bytes of the delivered frames: each value occupies its writer's frame, header included.
uint64_t frame_bytes(const std::vector<Batch>& batches, const std::vector<int>& bits) {
    const int header = static_cast<int>(std::ceil(std::log2(static_cast<double>(bits.size()))));
    uint64_t bytes = 0;
    for (const Batch& b : batches)
        bytes += b.values.size() * static_cast<uint64_t>((header + bits.at(b.writer) + 7) / 8);
    return bytes;
}

std::vector<Batch> concat(std::vector<Batch> a, const std::vector<Batch>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<DecodeCase> decode_cases() {
    std::vector<DecodeCase> cases;
    cases.push_back({"one writer needs no header; 16-bit frames need no shift",
                     {16},
                     1,
                     StreamBuilder({16}).interval(16, 0xFF00).checkpoint().bytes,
                     batches_of(1, 16, 0xFF00),
                     0,
                     0});
    cases.push_back({"two 40-bit writers: 6-byte frames shifted by 7, grouped by writer",
                     {40, 40},
                     1,
                     StreamBuilder({40, 40})
                         .interval(16, 0xFFFFFFFFF0)
                         .checkpoint()
                         .interval(16, 0x123456789A)
                         .checkpoint()
                         .bytes,
                     concat(batches_of(2, 16, 0xFFFFFFFFF0), batches_of(2, 16, 0x123456789A)),
                     0,
                     0});
    cases.push_back({"four 40-bit writers: the id is the top two bits, values shifted by 6",
                     {40, 40, 40, 40},
                     1,
                     StreamBuilder({40, 40, 40, 40}).interval(16, 0xAAAAAAAAAA).checkpoint().bytes,
                     batches_of(4, 16, 0xAAAAAAAAAA),
                     0,
                     0});
    cases.push_back({"64-bit frames of one writer use every bit",
                     {64},
                     1,
                     StreamBuilder({64}).interval(16, 0xFFFFFFFFFFFFFFF0ull).checkpoint().bytes,
                     batches_of(1, 16, 0xFFFFFFFFFFFFFFF0ull),
                     0,
                     0});
    cases.push_back({"the first byte belongs to no frame, even when it is 0xAA",
                     {8},
                     1,
                     StreamBuilder({8}, 0xAA).interval(16, 1).checkpoint().bytes,
                     batches_of(1, 16, 1),
                     0,
                     0});
    // 41-bit frames of writer 0 and 7-bit frames of writer 1 in one stream.
    cases.push_back({"writers of different widths",
                     {41, 7},
                     1,
                     StreamBuilder({41, 7}).interval(16, 100).checkpoint().bytes,
                     batches_of(2, 16, 100),
                     0,
                     0});
    // A missing checkpoint drops the open interval; the search from the last accepted checkpoint
    // finds the next 0xAA, so the interval after it is skipped as well: both intervals and the
    // 0xAA are discarded.
    cases.push_back({"a missing checkpoint drops the open interval and resumes after the next one",
                     {40, 40},
                     1,
                     StreamBuilder({40, 40})
                         .interval(16, 1000)
                         .checkpoint()
                         .interval(16, 2000)
                         .interval(16, 3000)
                         .checkpoint()
                         .interval(16, 4000)
                         .checkpoint()
                         .bytes,
                     concat(batches_of(2, 16, 1000), batches_of(2, 16, 4000)),
                     1,
                     2 * 16 * 6 + 1});
    // An invalid id resynchronises at once but keeps the frame count, so the next checkpoint is
    // missed too: two errors, and only the intervals around them survive. Discarded: the open
    // interval up to the first checkpoint after it (5 frames, the 3 bad bytes, 11 frames and
    // the 0xAA), then the next interval and its 0xAA.
    cases.push_back({"an invalid writer id among three writers",
                     {16, 16, 16},
                     1,
                     StreamBuilder({16, 16, 16})
                         .interval(16, 10)
                         .checkpoint()
                         .interval(5, 20)
                         .raw({0xC0, 0x00, 0x00})
                         .interval(11, 30)
                         .checkpoint()
                         .interval(16, 40)
                         .checkpoint()
                         .interval(16, 50)
                         .checkpoint()
                         .bytes,
                     concat(batches_of(3, 16, 10), batches_of(3, 16, 50)),
                     2,
                     (5 + 1 + 11) * 3 + 1 + 16 * 3 + 1});
    return cases;
}

TEST(EventDecoderTest, DecodesFramesCheckpointsAndResynchronises) {
    UsbLogCapture logs;
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        uint64_t expected_values = 0;
        for (const Batch& b : c.expected) expected_values += b.values.size();
        const Outcome out = run_chain(c.stream, c.bits, c.n, expected_values);
        EXPECT_EQ(out.batches, c.expected);
        EXPECT_EQ(out.emitted, expected_values);
        EXPECT_EQ(out.errors, c.errors);
        EXPECT_EQ(out.discarded, c.discarded);
        // Every accepted interval yields one batch per writer.
        EXPECT_EQ(out.intervals, c.expected.size() / c.bits.size());
        // Each stream ends with an accepted checkpoint: every byte before it is counted once.
        EXPECT_EQ(c.stream.size(),
                  1 + frame_bytes(out.batches, c.bits) + out.intervals + out.discarded);
    }
}

// 0xAA bytes as frames right after the last accepted checkpoint: each missed checkpoint
// resynchronises one byte further, decoding the same bytes again. Each byte is still discarded
// once, never more bytes than arrived.
TEST(EventDecoderTest, ResynchronisingOverTheSameBytesCountsThemOnce) {
    UsbLogCapture logs;
    StreamBuilder stream({8});
    stream.raw(std::vector<BYTE>(16, 0xAA)).raw(std::vector<BYTE>(16, 0x00));
    stream.checkpoint().interval(16, 1).checkpoint();
    const Outcome out = run_chain(stream.bytes, {8}, 1, 32);
    EXPECT_GE(out.errors, 16u);
    EXPECT_LE(out.discarded, stream.bytes.size());
    EXPECT_EQ(stream.bytes.size(),
              1 + frame_bytes(out.batches, {8}) + out.intervals + out.discarded);
}

// Delivered two bytes at a time, every frame waits for the byte after it; a missed checkpoint
// whose successor has not arrived yet carries on decoding from where it stands.
TEST(EventDecoderTest, StreamArrivingByteByByteDecodesTheSame) {
    UsbLogCapture logs;
    const Outcome whole = run_chain(
        StreamBuilder({40, 40}).interval(16, 5).checkpoint().interval(16, 6).checkpoint().bytes,
        {40, 40}, 1, 32);
    const Outcome trickle = run_chain(
        StreamBuilder({40, 40}).interval(16, 5).checkpoint().interval(16, 6).checkpoint().bytes,
        {40, 40}, 1, 32, 1);
    EXPECT_EQ(trickle.batches, concat(batches_of(2, 16, 5), batches_of(2, 16, 6)));
    EXPECT_EQ(trickle.batches, whole.batches);

    const Outcome missed = run_chain(StreamBuilder({40, 40})
                                         .interval(16, 1000)
                                         .checkpoint()
                                         .interval(16, 2000)
                                         .interval(16, 3000)
                                         .checkpoint()
                                         .bytes,
                                     {40, 40}, 1, 32, 1);
    EXPECT_EQ(missed.batches, concat(batches_of(2, 16, 1000), batches_of(2, 16, 3000)));
    EXPECT_EQ(missed.errors, 1u);
}

TEST(EventDecoderTest, InvalidWriterIdIsLoggedWithItsByte) {
    UsbLogCapture logs;
    run_chain(StreamBuilder({16, 16, 16}).interval(16, 10).checkpoint().raw({0xC1, 0, 0}).bytes,
              {16, 16, 16}, 1, 16);
    EXPECT_TRUE(logs.has(el::Level::Debug,
                         "Invalid writer id. Got id 3 and there are 3 on byte position 50 with "
                         "byte value c1"));
}

TEST(EventDecoderTest, DefaultCheckpointParameterMeans3824FramesPerInterval) {
    UsbLogCapture logs;
    const Outcome out =
        run_chain(StreamBuilder({40, 40}).interval(3824, 7).checkpoint().interval(100, 1).bytes,
                  {40, 40}, 239, 3824, 64);
    EXPECT_EQ(out.batches, batches_of(2, 3824, 7));
    EXPECT_EQ(out.errors, 0u);
    EXPECT_TRUE(logs.has(el::Level::Debug, "Expecting checkpoint every 3824 frames"));
}

// More than the ring holds arrives while the decoder waits for a checkpoint that never comes:
// the loss is counted, not silent, and decoding recovers at the next checkpoint.
TEST(EventDecoderTest, RingOverflowIsCountedAndDecodingRecovers) {
    UsbLogCapture logs;
    StreamBuilder stream({16, 16, 16});
    stream.raw(std::vector<BYTE>(3 * EventDecoder::ring_size / 2, 0xFF));
    stream.checkpoint().interval(16, 70).checkpoint();
    const Outcome out = run_chain(stream.bytes, {16, 16, 16}, 1, 16, 65536);
    EXPECT_EQ(out.batches, batches_of(3, 16, 70));
    EXPECT_GE(out.errors, 1u);
    EXPECT_GE(out.discarded, EventDecoder::ring_size / 2);
    EXPECT_EQ(out.total, 2u * 65536 * 13);
}

TEST(EventDecoderTest, LayoutsTheDecoderCannotHoldAreRefused) {
    struct Case {
        std::vector<int> bits;
        int n;
        std::string message;
    };
    const Case cases[] = {
        {{}, 1, "The decoder needs between 1 and 256 writers, not 0"},
        {std::vector<int>(257, 8), 1, "The decoder needs between 1 and 256 writers, not 257"},
        {{40, 40}, 0, "Frames between checkpoints must be between 1 and 256, not 0"},
        {{40, 40}, 257, "Frames between checkpoints must be between 1 and 256, not 257"},
        {{40, 64},
         1,
         "Frame of writer 1 has 64 user bits; a frame holds 1 to 64 bits with its header"},
        {{0}, 1, "Frame of writer 0 has 0 user bits; a frame holds 1 to 64 bits with its header"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrown_by([&] { EventDecoder::check_layout(c.bits, c.n); }), c.message);
    EXPECT_EQ(thrown_by([&] { EventDecoder::check_layout({64}, 256); }), "");
}

TEST(EventDecoderTest, FailingCallbackEndsTheRunWithItsMessage) {
    UsbLogCapture logs;
    StreamBoardScope scope;
    scope.stream().push(StreamBuilder({8}).interval(16, 1).checkpoint().interval(16, 1).bytes);
    MultiReader reader(scope.board(), 1, 1);
    reader.timeout = 1u << 15;
    EventDecoder decoder(&reader, {8}, 1);
    reader.start();
    decoder.async_decode([](int, int, uint64_t*) { throw std::string("Cannot open: x.0"); });
    EXPECT_EQ(thrown_by([&] { decoder.stop_after_events(1000); }), "Cannot open: x.0");
    EXPECT_FALSE(reader.is_running());
}

TEST(EventDecoderTest, EmptyStreamAbortEndsTheWaitForEvents) {
    UsbLogCapture logs;
    StreamBoardScope scope;
    scope.stream().read_wait = std::chrono::milliseconds(0);
    MultiReader reader(scope.board(), 1, 16);
    EventDecoder decoder(&reader, {40, 40}, 239);
    reader.start();
    decoder.async_decode([](int, int, uint64_t*) {});
    EXPECT_EQ(thrown_by([&] { decoder.stop_after_events(1000000); }), "Aborting...");
    EXPECT_TRUE(logs.has(el::Level::Debug, "Event emmitter stopped"));
}

// Whatever ends the chain on one of its threads, a throwing callback on the emitter or a
// throwing read on a worker, reaches the owner's wait with its type and text.
TEST(EventDecoderTest, AnyExceptionOnTheChainsThreadsEndsTheWaitWithIt) {
    UsbLogCapture logs;
    struct Case {
        const char* name;
        std::exception_ptr from_callback;
        std::exception_ptr from_read;
        std::string message;
    };
    const Case cases[] = {
        {"callback", std::make_exception_ptr(std::runtime_error("disk full")), nullptr,
         "disk full"},
        {"read", nullptr, std::make_exception_ptr(std::bad_alloc()), std::bad_alloc().what()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBoardScope scope;
        scope.stream().push(StreamBuilder({8}).interval(16, 1).checkpoint().interval(16, 1).bytes);
        if (c.from_read) scope.stream().throw_from_reads(c.from_read);
        MultiReader reader(scope.board(), 1, 1);
        reader.timeout = 1u << 15;
        EventDecoder decoder(&reader, {8}, 1);
        reader.start();
        decoder.async_decode([&](int, int, uint64_t*) {
            if (c.from_callback) std::rethrow_exception(c.from_callback);
        });
        std::string caught;
        try {
            decoder.stop_after_events(1000);
        } catch (const std::exception& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, c.message);
        EXPECT_FALSE(reader.is_running());
        EXPECT_TRUE(logs.has(el::Level::Debug, "Event emmitter stopped"));
        logs.clear();
    }
}

// A stop check that answers true ends both waits early; the values delivered so far count.
TEST(EventDecoderTest, StopCheckEndsTheWaitsEarly) {
    UsbLogCapture logs;
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "milliseconds" : "events");
        StreamBoardScope scope;
        scope.stream().push(StreamBuilder({8}).interval(16, 1).checkpoint().interval(16, 1).bytes);
        MultiReader reader(scope.board(), 1, 1);
        reader.timeout = 1u << 15;
        EventDecoder decoder(&reader, {8}, 1);
        reader.start();
        decoder.async_decode([](int, int, uint64_t*) {});
        int asked = 0;
        // Asked only once the first interval was delivered: the stop must not lose it.
        auto stop_early = [&] {
            ++asked;
            return decoder.get_emitted_events() >= 16;
        };
        const uint64_t emitted = timed ? decoder.stop_after_milliseconds(3600000, stop_early)
                                       : decoder.stop_after_events(1u << 30, stop_early);
        EXPECT_EQ(emitted, 16u);
        EXPECT_GE(asked, 1);
        EXPECT_FALSE(reader.is_running());
    }
}

}  // namespace
