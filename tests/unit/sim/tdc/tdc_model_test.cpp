// The emulated TDC seen from the host: hits on the TDC channels' DAQ writers while the PLL is
// locked, their raw words against the truth, the code density, the coarse counter, the channel
// switches, the rate limit, the minimum width, the calibration input and the error counters.
#include "tdc/tdc_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "tdc_bench.h"

namespace {

using ksim::HitLog;
using ksim::TdcFields;
using tdc_test::Frame;
using tdc_test::microseconds;
using tdc_test::milliseconds;
using tdc_test::TdcBench;

// The fields a hit must carry, from its truth and the present clock.
TdcFields expected_fields(TdcBench& b, unsigned ch, const ksim::TdcHit& hit) {
    const double period = b.tdc().period_ps();
    const ksim::TdcLayout l = b.tdc_layout();
    const long double rise = hit.rise_ps;
    const long double fall = rise + hit.width_ps;
    const auto n_rise = static_cast<int64_t>(std::floor(rise / period));
    const auto n_fall = static_cast<int64_t>(std::floor(fall / period));
    TdcFields f;
    f.fine_time = b.tdc().line(ch, false)->code(static_cast<double>(rise - n_rise * period));
    f.fine_width = b.tdc().line(ch, true)->code(static_cast<double>(fall - n_fall * period));
    f.coarse_time = static_cast<uint64_t>(n_rise);
    f.coarse_width =
        std::min<uint64_t>(static_cast<uint64_t>(n_fall - n_rise), (1u << l.coarse_width_bits) - 1);
    return f;
}

// Runs the DAQ in 1 ms steps and gathers the frames.
std::vector<Frame> acquire(TdcBench& b, int ms) {
    std::vector<Frame> all;
    for (int i = 0; i < ms; ++i) {
        const std::vector<Frame> f = b.frames_after(milliseconds(1));
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

TEST(SimTdcModel, EnabledChannelsSendHitsOnlyWhileThePllIsLocked) {
    TdcBench b;
    b.enable_channel(1);
    b.enable_channel(2);
    b.start_daq();
    EXPECT_TRUE(acquire(b, 2).empty());  // PLL off

    b.stop_daq();
    b.run_pll(10, 3);
    b.start_daq();
    std::map<unsigned, int> per_writer;
    for (const Frame& f : acquire(b, 2)) ++per_writer[f.writer];
    EXPECT_EQ(per_writer.size(), 2u);
    // 500000 pulses per second on every input.
    EXPECT_NEAR(per_writer[1], 1000, 2);
    EXPECT_NEAR(per_writer[2], 1000, 2);

    b.pll().set_unlock_fault(true);
    EXPECT_TRUE(acquire(b, 2).empty());
    b.pll().set_unlock_fault(false);
    EXPECT_FALSE(acquire(b, 2).empty());

    b.enable_channel(1, false);
    b.enable_channel(2, false);
    b.frames_after(microseconds(0));  // what came before the switches changed
    EXPECT_TRUE(acquire(b, 2).empty());
}

TEST(SimTdcModel, EveryFrameIsALoggedHitMeasuredByTheClock) {
    ksim::BoardProfile p = tdc_test::tdc_only_profile();
    p.tdc_reg6 = 0x06;  // a 6-bit coarse counter wraps every 64 periods
    p.tdc_reg7 = 0x38;  // 3 coarse width bits saturate at 7 periods
    TdcBench b(p);
    b.run_pll(10, 3);
    for (unsigned ch = 0; ch < 4; ++ch) b.enable_channel(ch);
    b.start_daq();
    const std::vector<Frame> frames = acquire(b, 20);
    ASSERT_GT(frames.size(), 30000u);
    const std::vector<HitLog::Record> log = b.tdc().hits().last(frames.size());
    ASSERT_EQ(log.size(), frames.size());
    int wraps = 0;
    int saturated = 0;
    std::map<unsigned, uint64_t> previous;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(frames[i].writer, log[i].channel);
        ASSERT_EQ(frames[i].value, log[i].hit.word);
        const TdcFields expected = expected_fields(b, log[i].channel, log[i].hit);
        ASSERT_EQ(log[i].hit.word, ksim::pack_tdc_word(b.tdc_layout(), expected));
        const TdcFields got = ksim::unpack_tdc_word(b.tdc_layout(), log[i].hit.word);
        if (previous.count(log[i].channel) && got.coarse_time < previous[log[i].channel]) ++wraps;
        previous[log[i].channel] = got.coarse_time;
        saturated += got.coarse_width == 7;
    }
    EXPECT_GT(wraps, 1000);
    EXPECT_GT(saturated, 1000);
}

// Pulses uncorrelated with the clock: each code's share of the events times the period tends to
// the code's width.
TEST(SimTdcModel, CodeDensityConvergesToTheLinesWidths) {
    for (const char* profile : {"default", "tdc_conservative"}) {
        SCOPED_TRACE(profile);
        ksim::BoardProfile p = tdc_test::tdc_only_profile(profile);
        p.tdc_hit_rate = 5'000'000;
        p.daq_frame_rate = 0;
        TdcBench b(p);
        b.run_pll(16, 5);  // 192 MHz
        b.enable_channel(3);
        b.start_daq();
        std::vector<double> rise(256, 0);
        std::vector<double> fall(256, 0);
        double n = 0;
        for (const Frame& f : acquire(b, 40)) {
            const TdcFields fields = ksim::unpack_tdc_word(b.tdc_layout(), f.value);
            rise[fields.fine_time] += 1;
            fall[fields.fine_width] += 1;
            n += 1;
        }
        ASSERT_GT(n, 150000);
        for (const bool falling : {false, true}) {
            const ksim::FineLine* line = b.tdc().line(3, falling);
            const std::vector<double>& h = falling ? fall : rise;
            double chi2 = 0;
            int used = 0;
            for (size_t k = 0; k < line->codes(); ++k) {
                const double expected = n * line->width(k) / line->period_ps();
                if (expected == 0) {
                    EXPECT_EQ(h[k], 0) << "code " << k;
                    continue;
                }
                chi2 += (h[k] - expected) * (h[k] - expected) / expected;
                ++used;
            }
            EXPECT_GT(used, 40);
            EXPECT_LT(chi2, 1.5 * used + 30) << (falling ? "fall" : "rise");
        }
    }
}

TEST(SimTdcModel, RateRegisterLimitsTheHits) {
    TdcBench b;
    b.run_pll(10, 3);
    for (unsigned ch = 0; ch < 4; ++ch) b.enable_channel(ch);
    b.start_daq(5);  // 5 x 4000 frames per second
    EXPECT_EQ(acquire(b, 100).size(), 2000u);
    const std::vector<HitLog::Record> log = b.tdc().hits().last(2000);
    std::map<unsigned, double> last_rise;
    for (const HitLog::Record& r : log) {
        if (last_rise.count(r.channel)) {
            EXPECT_GT(r.hit.rise_ps, last_rise[r.channel]);
        }
        last_rise[r.channel] = r.hit.rise_ps;
    }
}

TEST(SimTdcModel, MinimumWidthRegisterDropsNarrowPulses) {
    struct Case {
        uint8_t cycles;
        bool calibration;
        double share;  // of the pulses wide enough
    };
    // 200 MHz: a cycle is 5 ns; channel pulses are 2-40 ns, log-uniform; calibration ones 10 ns.
    const Case cases[] = {
        {0, false, 1}, {4, false, std::log(2.0) / std::log(20.0)}, {2, true, 1}, {3, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int{c.cycles} << " cycles, calibration " << c.calibration);
        TdcBench b;
        b.run_pll(10, 3);
        b.enable_channel(0, true, c.calibration);
        b.start_daq(0, c.cycles);
        const size_t got = acquire(b, 20).size();
        EXPECT_NEAR(static_cast<double>(got), 10000 * c.share, 300);
        for (const HitLog::Record& r : b.tdc().hits().last(got)) {
            EXPECT_GE(r.hit.width_ps, c.cycles * 5000.0);
        }
    }
}

TEST(SimTdcModel, CalibrationInputSendsTheSamePulsesToEveryRoutedChannel) {
    TdcBench b;
    b.run_pll(10, 3);
    b.enable_channel(0, true, true);
    b.enable_channel(2, true, true);
    b.enable_channel(3);
    b.start_daq();
    const size_t n = acquire(b, 4).size();
    std::map<unsigned, std::vector<ksim::TdcHit>> by_channel;
    for (const HitLog::Record& r : b.tdc().hits().last(n)) by_channel[r.channel].push_back(r.hit);
    ASSERT_EQ(by_channel[0].size(), by_channel[2].size());
    ASSERT_GT(by_channel[0].size(), 1000u);
    for (size_t i = 0; i < by_channel[0].size(); ++i) {
        EXPECT_EQ(by_channel[0][i].rise_ps, by_channel[2][i].rise_ps);
        EXPECT_EQ(by_channel[0][i].width_ps, 10000);
    }
    ASSERT_FALSE(by_channel[3].empty());
    EXPECT_NE(by_channel[3][0].rise_ps, by_channel[0][0].rise_ps);
}

TEST(SimTdcModel, SameSeedSameHits) {
    auto run = [](uint64_t seed) {
        TdcBench b(tdc_test::tdc_only_profile(), seed);
        b.run_pll(19, 6);
        b.enable_channel(0);
        b.enable_channel(1);
        b.start_daq();
        std::vector<uint64_t> words;
        for (const Frame& f : acquire(b, 3)) words.push_back(f.value);
        return words;
    };
    EXPECT_EQ(run(3), run(3));
    EXPECT_NE(run(3), run(4));
}

// Hits that came before a change of the clock are measured with the clock they came under.
TEST(SimTdcModel, ClockChangesFinishTheHitsOfTheOldClock) {
    TdcBench b;
    b.run_pll(10, 3);
    b.enable_channel(0);
    b.wait(milliseconds(10));  // the old clock's counter is 10 ms on when the hits come
    b.start_daq();
    b.wait(microseconds(200));  // about 100 pulses waiting in the channel
    const double old_period = b.tdc().period_ps();
    b.set_counter(1, 5);
    b.set_counter(0, 1);
    b.fast(2);  // 300 MHz after the lock time
    const std::vector<Frame> frames = acquire(b, 1);
    const std::vector<HitLog::Record> log = b.tdc().hits().last(frames.size());
    ASSERT_GT(frames.size(), 300u);
    size_t old_clock = 0;
    while (old_clock < log.size() && log[old_clock].hit.rise_ps > 5e9) ++old_clock;
    EXPECT_NEAR(static_cast<double>(old_clock), 100, 3);
    const auto layout = b.tdc_layout();
    for (size_t i = 0; i < log.size(); ++i) {
        const TdcFields got = ksim::unpack_tdc_word(layout, log[i].hit.word);
        const double period = i < old_clock ? old_period : b.tdc().period_ps();
        EXPECT_EQ(got.coarse_time, static_cast<uint64_t>(std::floor(log[i].hit.rise_ps / period)) &
                                       ((1u << layout.coarse_time_bits) - 1))
            << i;
    }
    // The new clock's hits count from its lock: none in its first lock time.
    EXPECT_GE(log[old_clock].hit.rise_ps, 0);
}

TEST(SimTdcModel, CoarseCounterRestartsOnTheResetCommandAndTheEnabledInput) {
    TdcBench b;
    b.run_pll(10, 3);
    b.enable_channel(0);
    b.start_daq();
    acquire(b, 2);
    EXPECT_GT(b.tdc().hits().last(1)[0].hit.rise_ps, 1e9);  // counting since the lock

    b.fast(12);
    acquire(b, 1);
    EXPECT_LT(b.tdc().hits().last(1)[0].hit.rise_ps, 1e9);
    EXPECT_EQ(b.read(8) & 0x20, 0);

    b.wait(milliseconds(5));
    b.tdc().coarse_reset_input(b.clock.now(), true);  // not enabled: only seen
    acquire(b, 1);
    EXPECT_GT(b.tdc().hits().last(1)[0].hit.rise_ps, 5e9);
    EXPECT_EQ(b.read(8) & 0x20, 0x20);

    b.stop_daq();
    b.set_bit(14, 3, true);
    b.start_daq();
    b.tdc().coarse_reset_input(b.clock.now(), true);
    acquire(b, 1);
    EXPECT_LT(b.tdc().hits().last(1)[0].hit.rise_ps, 1e9);
    EXPECT_EQ(b.read(8) & 0x20, 0);     // toggled back
    EXPECT_EQ(b.read(8) & 0x04, 0x04);  // the PLL's bits are its own
}

// A host that does not read lets the FIFO fill: the channels keep only their newest hits,
// the rest is counted lost, and each channel's hits still come in time order.
TEST(SimTdcModel, ChannelsLoseTheirOldestHitsWhileTheHostDoesNotRead) {
    TdcBench b;
    b.run_pll(10, 3);
    for (unsigned ch = 0; ch < 4; ++ch) b.enable_channel(ch);
    b.start_daq();
    b.frames_after(milliseconds(1));
    b.wait(milliseconds(200));
    const std::vector<Frame> frames = acquire(b, 2);
    const auto& stats = b.link.daq().stats();
    // 200 ms of 4 x 500000 pulses per second, less what the FIFO and the channels hold.
    EXPECT_GT(stats.lost_frames,
              400000 - 4 * ksim::TdcChannel::kBuffer - ksim::DaqStream::kFifoBytes / 7);
    const size_t n = std::min(frames.size(), HitLog::kDefaultCapacity);
    std::map<unsigned, double> last_rise;
    for (const HitLog::Record& r : b.tdc().hits().last(n)) {
        if (last_rise.count(r.channel)) {
            EXPECT_GT(r.hit.rise_ps, last_rise[r.channel]);
        }
        last_rise[r.channel] = r.hit.rise_ps;
    }
}

// Odd capabilities: a TDC firmware without channels or user writers, and a raw word too wide
// for a frame. Neither TDC sends; the PLL still works.
TEST(SimTdcModel, TdcsWhoseWordsCannotTravelStaySilent) {
    ksim::BoardProfile none = tdc_test::tdc_only_profile();
    none.tdc_channels = 0;
    ksim::BoardProfile wide = tdc_test::tdc_only_profile();
    wide.tdc_reg6 = 0x30;  // 48 coarse timestamp bits: 72 bits a word
    for (const ksim::BoardProfile& p : {none, wide}) {
        TdcBench b(p);
        EXPECT_FALSE(b.tdc().sends());
        b.run_pll(10, 3);
        EXPECT_TRUE(b.read(8) & 0x04);
        if (p.tdc_channels > 0) b.enable_channel(0);
        b.start_daq();
        EXPECT_TRUE(b.frames_after(milliseconds(1)).empty());
    }
}

TEST(SimTdcModel, ReadoutErrorCountersSitTwoChannelsPerRegister) {
    ksim::BoardProfile p = tdc_test::tdc_only_profile();
    p.tdc_channels = 5;
    TdcBench b(p);
    const uint8_t base = 17 + 1;  // after 2 channel registers and the SPI master
    b.tdc().set_readout_errors(0, 3);
    b.tdc().set_readout_errors(1, 12);
    b.tdc().set_readout_errors(4, 40);  // held at 15
    EXPECT_EQ(b.read(base), 0xC3);
    EXPECT_EQ(b.read(base + 1), 0x00);
    EXPECT_EQ(b.read(base + 2), 0x0F);
    EXPECT_EQ(b.read(base + 3), 60);  // the reference clock follows
    b.fast(7);                        // the Velk reset leaves them
    EXPECT_EQ(b.read(base), 0xC3);
    b.fast(6);
    EXPECT_EQ(b.read(base), 0);
}

}  // namespace
