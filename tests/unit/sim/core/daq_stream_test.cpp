// The emulated DAQ stream: frame layout and ground truth, checkpoints, production rate and the
// rate register, FIFO losses, the link cap and the stream faults.
#include "core/daq_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/daq_generator.h"
#include "profile/profile.h"

namespace {

using ksim::DaqStream;
using HostTime = ksim::EmulatedClock::HostClock::time_point;
using std::chrono::milliseconds;

constexpr uint64_t kSeed = 77;

// A stream on a clock whose host time the test sets; it starts at t0.
struct StreamFixture {
    explicit StreamFixture(uint64_t frame_rate = 0, uint64_t link_rate = 0, double time_scale = 1)
        : clock(time_scale, [this] { return host; }) {
        ksim::BoardProfile p = *ksim::builtin_profile("daq40");
        p.daq_frame_rate = static_cast<uint32_t>(frame_rate);
        stream.configure(p, kSeed);
        stream.set_link_rate(link_rate);
    }
    // What the link carries by host time `when`.
    std::vector<uint8_t> take(size_t max, HostTime when) {
        host = when;
        std::vector<uint8_t> out(max);
        out.resize(stream.take(out));
        return out;
    }
    HostTime t0 = ksim::EmulatedClock::HostClock::now();
    HostTime host = t0;
    ksim::EmulatedClock clock;
    DaqStream stream{clock};
};

// What the stream must carry after its junk byte: frames of writers 0 and 1 in turn, from the
// seeded generator, and 0xAA after every 16 n frames.
std::vector<uint8_t> expected_stream(int frames, int n) {
    const auto layout = ksim::daq_frame_layout(2, 40);
    std::vector<uint8_t> out;
    for (int f = 0; f < frames; ++f) {
        const unsigned w = static_cast<unsigned>(f % 2);
        uint8_t frame[8];
        const size_t len = ksim::daq_pack_frame(
            layout, w, ksim::daq_value(kSeed, w, layout, static_cast<uint64_t>(f / 2)), frame);
        out.insert(out.end(), frame, frame + len);
        if ((f + 1) % (16 * n) == 0) out.push_back(0xAA);
    }
    return out;
}

TEST(SimDaqStream, StreamsJunkByteThenSeededFramesWithCheckpoints) {
    StreamFixture f;
    f.stream.start(2, 0);
    const std::vector<uint8_t> got = f.take(1 + 70 * 6 + 2, f.t0);
    ASSERT_EQ(got.size(), 1u + 70 * 6 + 2);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), expected_stream(70, 2));
}

// Writes its k-th frame as k in two bytes, after a marker byte.
struct CountingSource : ksim::DaqSource {
    bool sends() const override { return true; }
    size_t frame(uint64_t k, std::span<uint8_t, 8> out) override {
        out[0] = 0xC0;
        out[1] = static_cast<uint8_t>(k >> 8);
        out[2] = static_cast<uint8_t>(k);
        return 3;
    }
};

// The default board has 4 TDC channels before its two user writers: the channels send nothing
// until a source feeds one, which then takes its turn in the round robin.
TEST(SimDaqStream, EachWriterTakesItsFramesFromItsSource) {
    HostTime host = ksim::EmulatedClock::HostClock::now();
    const ksim::EmulatedClock clock(1, [&] { return host; });
    DaqStream stream(clock);
    stream.configure(*ksim::builtin_profile("default"), kSeed);
    stream.set_link_rate(0);
    const auto layout = ksim::daq_frame_layout(6, 40);  // 3 header bits
    const auto user_frame = [&](unsigned w, uint64_t k) {
        uint8_t frame[8];
        const size_t n =
            ksim::daq_pack_frame(layout, w, ksim::daq_value(kSeed, w, layout, k), frame);
        return std::vector<uint8_t>(frame, frame + n);
    };
    const auto take = [&](size_t n) {
        std::vector<uint8_t> out(n);
        out.resize(stream.take(out));
        return out;
    };

    stream.set_frame_rate(0);
    stream.start(255, 0);
    std::vector<uint8_t> expected{ksim::daq_junk_byte(kSeed)};
    for (uint64_t k = 0; k < 3; ++k) {
        for (unsigned w : {4u, 5u}) {
            const auto f = user_frame(w, k);
            expected.insert(expected.end(), f.begin(), f.end());
        }
    }
    EXPECT_EQ(take(expected.size()), expected);

    stream.stop();
    stream.drop_fifo();
    stream.attach_source(1, std::make_unique<CountingSource>());
    stream.start(255, 0);
    expected = {ksim::daq_junk_byte(kSeed)};
    for (uint64_t k = 0; k < 3; ++k) {
        expected.insert(expected.end(), {0xC0, 0, static_cast<uint8_t>(k)});
        for (unsigned w : {4u, 5u}) {
            const auto f = user_frame(w, k);
            expected.insert(expected.end(), f.begin(), f.end());
        }
    }
    EXPECT_EQ(take(expected.size()), expected);
    EXPECT_THROW(stream.attach_source(6, std::make_unique<CountingSource>()), std::out_of_range);
}

// Makes a frame every `every` of emulated time after the start and keeps the newest `keep`;
// frame k reads as marker, k.
struct TimedSource : ksim::DaqSource {
    TimedSource(uint8_t marker, std::chrono::nanoseconds every, uint64_t keep)
        : marker(marker), every(every), keep(keep) {}
    bool sends() const override { return true; }
    void start(ksim::EmulatedClock::time_point t) override { started = t; }
    uint64_t made_by(ksim::EmulatedClock::time_point now) override {
        made = static_cast<uint64_t>((now - started) / every);
        return made;
    }
    uint64_t oldest_kept() const override { return made > keep ? made - keep : 0; }
    size_t frame(uint64_t k, std::span<uint8_t, 8> out) override {
        out[0] = marker;
        out[1] = static_cast<uint8_t>(k >> 8);
        out[2] = static_cast<uint8_t>(k);
        return 3;
    }
    void sent(uint64_t k) override { sent_frames.push_back(k); }

    uint8_t marker;
    std::chrono::nanoseconds every;
    uint64_t keep;
    ksim::EmulatedClock::time_point started;
    uint64_t made = 0;
    std::vector<uint64_t> sent_frames;
};

// Writers that make their own frames take turns only with frames they have; capacity nobody
// can use is not lost.
TEST(SimDaqStream, SelfPacedWritersSendWhatTheyHaveMade) {
    StreamFixture f(1000000);
    auto fast = std::make_unique<TimedSource>(0xC0, std::chrono::microseconds(10), 1000);
    auto slow = std::make_unique<TimedSource>(0xC1, std::chrono::microseconds(25), 1000);
    TimedSource* fast_source = fast.get();
    TimedSource* slow_source = slow.get();
    f.stream.attach_source(0, std::move(fast));
    f.stream.attach_source(1, std::move(slow));
    f.stream.start(255, 0);
    const std::vector<uint8_t> got = f.take(1 << 20, f.t0 + std::chrono::microseconds(50));
    // Two of each by 50 us in turn, then the fast writer's three more.
    const std::vector<uint8_t> expected = {ksim::daq_junk_byte(kSeed),
                                           0xC0,
                                           0,
                                           0,
                                           0xC1,
                                           0,
                                           0,
                                           0xC0,
                                           0,
                                           1,
                                           0xC1,
                                           0,
                                           1,
                                           0xC0,
                                           0,
                                           2,
                                           0xC0,
                                           0,
                                           3,
                                           0xC0,
                                           0,
                                           4};
    EXPECT_EQ(got, expected);
    f.take(1 << 20, f.t0 + milliseconds(10));
    EXPECT_EQ(f.stream.stats().frames, 1000u + 400u);
    EXPECT_EQ(f.stream.stats().lost_frames, 0u);
    EXPECT_EQ(fast_source->sent_frames.size(), 1000u);
    EXPECT_EQ(slow_source->sent_frames.back(), 399u);
}

// A self-paced writer that makes frames faster than the rate limit lets them out loses its
// oldest in its own buffer; the stream skips them and counts them lost.
TEST(SimDaqStream, SelfPacedWritersLoseWhatTheirBufferCannotHold) {
    StreamFixture f(0);
    auto source = std::make_unique<TimedSource>(0xC0, std::chrono::microseconds(1), 8);
    TimedSource* s = source.get();
    f.stream.attach_source(0, std::move(source));
    f.stream.attach_source(1, std::make_unique<ksim::SilentDaqSource>());
    f.stream.start(255, 1);  // 4000 frames per second
    f.take(1 << 20, f.t0 + milliseconds(1));
    f.take(1 << 20, f.t0 + milliseconds(2));
    EXPECT_EQ(f.stream.stats().frames, 8u);
    // 2000 made: 8 sent, 4 still held, the rest lost.
    EXPECT_EQ(f.stream.stats().lost_frames, 2000u - 8u - 4u);
    EXPECT_EQ(s->sent_frames, (std::vector<uint64_t>{992, 993, 994, 995, 1992, 1993, 1994, 1995}));
}

TEST(SimDaqStream, PackedFramesPutTheWriterIdOnTopAndNeverContainTheCheckpointByte) {
    const auto layout = ksim::daq_frame_layout(2, 40);
    EXPECT_EQ(layout.header_bits, 1);
    EXPECT_EQ(layout.bytes, 6);
    uint8_t frame[8];
    ksim::daq_pack_frame(layout, 1, 0xFFFFFFFFFF, frame);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 6),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}));
    ksim::daq_pack_frame(ksim::daq_frame_layout(4, 40), 2, 1, frame);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 6),
              (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x00, 0x00, 0x40}));
    for (uint64_t k = 0; k < 20000; ++k) {
        for (unsigned w = 0; w < 2; ++w) {
            const size_t n =
                ksim::daq_pack_frame(layout, w, ksim::daq_value(kSeed, w, layout, k), frame);
            ASSERT_FALSE(ksim::daq_frame_has_checkpoint_byte(frame, n))
                << "writer " << w << " k " << k;
        }
    }
}

TEST(SimDaqStream, FramesFollowTheFrameRateAndTheRateRegister) {
    struct Case {
        uint64_t frame_rate;
        uint8_t rate_register;
        double time_scale;
        uint64_t frames_after_100ms;  // of host time
    };
    const Case cases[] = {
        {10000, 0, 1, 1000},    // the profile's rate
        {0, 5, 1, 2000},        // unlimited, held to 5 x 4000 frames/s by the register
        {10000, 1, 1, 400},     // the register only lowers the rate
        {10000, 0, 10, 10000},  // rates count emulated time
        {0, 5, 2.5, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame_rate << " frames/s, register "
                                        << int{c.rate_register} << ", time x" << c.time_scale);
        StreamFixture f(c.frame_rate, 0, c.time_scale);
        f.stream.start(255, c.rate_register);
        f.take(1 << 20, f.t0 + milliseconds(100));
        EXPECT_EQ(f.stream.stats().frames, c.frames_after_100ms);
        EXPECT_EQ(f.stream.stats().lost_frames, 0u);
    }
}

// The host does not read for a second: the FIFO fills and the rest is lost, counted, and the
// writers move on, so the stream resumes with later values.
TEST(SimDaqStream, FullFifoLosesFramesAndCountsThem) {
    StreamFixture f(1000000);
    f.stream.start(255, 0);
    const auto bytes = f.take(1 << 20, f.t0 + std::chrono::seconds(1));
    const DaqStream::Stats s = f.stream.stats();
    EXPECT_EQ(s.frames + s.lost_frames, 1000000u);
    EXPECT_GT(s.lost_frames, 900000u);
    EXPECT_LE(bytes.size(), DaqStream::kFifoBytes);
    f.take(1 << 20, f.t0 + std::chrono::seconds(1) + milliseconds(1));
    EXPECT_EQ(f.stream.stats().frames + f.stream.stats().lost_frames, 1001000u);
}

// The link's rate is its own: a faster emulated time does not speed it up.
TEST(SimDaqStream, LinkCarriesAtMostItsRate) {
    for (const double time_scale : {1.0, 10.0}) {
        SCOPED_TRACE(time_scale);
        StreamFixture f(0, 1000000, time_scale);
        f.stream.start(255, 0);
        size_t total = 0;
        for (int ms = 1; ms <= 50; ++ms) total += f.take(1 << 20, f.t0 + milliseconds(ms)).size();
        EXPECT_EQ(total, 50000u);
    }
}

TEST(SimDaqStream, DisablingStopsNewFramesButLeavesBytesInFlight) {
    StreamFixture f(1000);
    f.stream.start(255, 0);
    f.stream.stop();
    // Frames due before the stop was noticed are none: nothing but the junk byte is in flight.
    EXPECT_EQ(f.take(100, f.t0 + milliseconds(50)).size(), 1u);

    StreamFixture g(0);
    g.stream.start(255, 0);
    ASSERT_EQ(g.take(10, g.t0).size(), 10u);
    g.stream.stop();
    const size_t left = g.take(1 << 20, g.t0).size();
    EXPECT_GT(left, 0u);
    EXPECT_EQ(g.take(1 << 20, g.t0 + milliseconds(10)).size(), 0u);
}

TEST(SimDaqStream, FaultsFlipCheckpointsDropBytesAndLeaveOutCheckpoints) {
    const std::vector<uint8_t> clean = expected_stream(64, 1);

    // The k-th checkpoint (from 1) follows 16 k frames of 6 bytes and k - 1 checkpoints.
    auto checkpoint_at = [](int k) { return static_cast<size_t>(16 * 6 * k + k - 1); };

    StreamFixture flip;
    flip.stream.flip_checkpoint_every(2);
    flip.stream.start(1, 0);
    const auto flipped = flip.take(1 + clean.size(), flip.t0);
    ASSERT_EQ(flipped.size(), clean.size() + 1);
    std::vector<uint8_t> expected = clean;
    expected[checkpoint_at(2)] = 0xBA;
    expected[checkpoint_at(4)] = 0xBA;
    EXPECT_EQ(std::vector<uint8_t>(flipped.begin() + 1, flipped.end()), expected);

    StreamFixture drop;
    drop.stream.drop_every(10);
    drop.stream.start(1, 0);
    expected.clear();
    for (size_t i = 0; i < clean.size(); ++i)
        if ((i + 1) % 10 != 0) expected.push_back(clean[i]);
    const auto dropped = drop.take(1 + expected.size(), drop.t0);
    EXPECT_EQ(std::vector<uint8_t>(dropped.begin() + 1, dropped.end()), expected);

    StreamFixture skip;
    skip.stream.skip_checkpoint_every(2);
    skip.stream.start(1, 0);
    const auto skipped = skip.take(1 + clean.size() - 2, skip.t0);
    expected = clean;
    ASSERT_EQ(expected[checkpoint_at(4)], 0xAA);
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(checkpoint_at(4)));
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(checkpoint_at(2)));
    EXPECT_EQ(std::vector<uint8_t>(skipped.begin() + 1, skipped.end()),
              std::vector<uint8_t>(expected.begin(), expected.end()));
}

// A held DAQ (a CRT master waiting for its slave) sends no writer's frames and loses none; once
// released, frames come at the rate from then on, not as a burst for the time it waited.
TEST(SimDaqStream, HeldStreamSendsNothingUntilReleased) {
    StreamFixture f(10000);
    bool held = true;
    f.stream.set_hold([&held] { return held; });
    f.stream.start(255, 0);
    EXPECT_EQ(f.take(1 << 20, f.t0 + milliseconds(100)).size(), 1u);  // the junk byte
    EXPECT_EQ(f.stream.stats().frames, 0u);
    held = false;
    f.take(1 << 20, f.t0 + milliseconds(150));
    EXPECT_EQ(f.stream.stats().frames, 500u);
    EXPECT_EQ(f.stream.stats().lost_frames, 0u);
}

TEST(SimDaqStream, SilentStreamSendsNothingButTheJunkByte) {
    StreamFixture f;
    f.stream.set_silent(true);
    f.stream.start(1, 0);
    EXPECT_EQ(f.take(1000, f.t0 + milliseconds(100)).size(), 1u);
    f.stream.clear_faults();
    EXPECT_GT(f.take(1000, f.t0 + milliseconds(100)).size(), 0u);
}

}  // namespace
