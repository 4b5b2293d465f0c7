// Two boards on a coincidence cable, seen from their hosts: the master's CLK_MON as the slave's
// external clock, the coarse-reset pulse of every DAQ start, the CRT master mode's wait for the
// other board, the source both boards share with each board's jitter, and the trigger and
// coincidence filters.
#include "tdc/crt_cable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "cabled_pair.h"
#include "core/internal_registers.h"

namespace {

using tdc_test::CabledPair;
using tdc_test::microseconds;
using tdc_test::milliseconds;
using tdc_test::origin_ps;
using tdc_test::TdcBench;

constexpr uint8_t kExternalBad = 0x02;
constexpr uint8_t kLocked = 0x04;
constexpr uint8_t kActiveExternal = 0x08;
constexpr uint8_t kCoarseResetFlag = 0x20;

uint8_t pll_status(TdcBench& b) { return b.read(8) & 0x0F; }

TEST(SimCrtCable, MastersClockMonitorIsTheSlavesExternalClockOnlyWhileItRuns) {
    struct Stop {
        const char* what;
        std::function<void(CabledPair&, bool)> set;  // true: stopped
    };
    const Stop stops[] = {
        {"monitor off", [](CabledPair& p, bool stop) { p.master.set_bit(14, 2, !stop); }},
        {"PLL disabled", [](CabledPair& p, bool stop) { p.master.set_bit(14, 1, !stop); }},
        {"PLL unlocked", [](CabledPair& p, bool stop) { p.master.pll().set_unlock_fault(stop); }},
        {"cable unplugged", [](CabledPair& p, bool stop) { p.set_plugged(!stop); }},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.what);
        CabledPair p;
        EXPECT_EQ(pll_status(p.slave), kExternalBad);
        p.master.run_pll(10, 3);
        EXPECT_EQ(pll_status(p.slave), kExternalBad);  // the monitor is off
        // CLK_MON starts with the master's lock, 50 us after its monitor and PLL are on.
        p.master.set_bit(14, 1, false);
        p.master.set_bit(14, 2, true);
        p.master.set_bit(14, 1, true);
        p.master.wait(microseconds(45));
        EXPECT_EQ(pll_status(p.slave), kExternalBad);
        p.master.wait(microseconds(10));
        EXPECT_EQ(pll_status(p.slave), 0);

        p.run_slave();
        EXPECT_EQ(pll_status(p.slave), kLocked | kActiveExternal);
        // 200 MHz / 4 as the reference, times 4: exactly the master's clock.
        EXPECT_EQ(p.slave.read(ksim::InternalRegisters::ref_clock_address(p.slave.profile)), 50);
        EXPECT_EQ(p.slave.tdc().period_ps(), p.master.tdc().period_ps());

        s.set(p, true);
        // The slave stays on its dead external clock, unlocked.
        EXPECT_EQ(pll_status(p.slave), kExternalBad | kActiveExternal);
        EXPECT_EQ(p.slave.read(ksim::InternalRegisters::ref_clock_address(p.slave.profile)), 0);
        s.set(p, false);
        p.master.wait(milliseconds(1));
        EXPECT_EQ(pll_status(p.slave), kLocked | kActiveExternal);
    }
}

// A master that locks again stops CLK_MON until its new lock; the slave locks 50 us after that.
TEST(SimCrtCable, SlaveLocksAgainAfterTheMastersNewLock) {
    CabledPair p;
    p.run_master();
    p.run_slave();
    p.master.fast(2);  // reconfigured: a new lock
    EXPECT_EQ(pll_status(p.slave), kExternalBad | kActiveExternal);
    p.master.wait(microseconds(52));
    EXPECT_EQ(pll_status(p.master), kLocked | kExternalBad);  // the slave sends no CLK_MON
    EXPECT_EQ(pll_status(p.slave), kActiveExternal);
    p.master.wait(microseconds(45));
    EXPECT_EQ(pll_status(p.slave), kActiveExternal);
    p.master.wait(microseconds(10));
    EXPECT_EQ(pll_status(p.slave), kLocked | kActiveExternal);
}

TEST(SimCrtCable, EveryDaqStartPulsesBothBoardsCoarseResetInputs) {
    struct Case {
        bool master_reset_enabled;
        bool slave_reset_enabled;
        bool plugged;
    };
    for (const Case& c : {Case{true, true, true}, Case{true, false, true}, Case{false, true, true},
                          Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "reset enabled " << c.master_reset_enabled << "/"
                                        << c.slave_reset_enabled << ", plugged " << c.plugged);
        CabledPair p;
        p.run_master();
        p.run_slave();
        p.master.set_bit(14, 3, c.master_reset_enabled);
        p.slave.set_bit(14, 3, c.slave_reset_enabled);
        p.set_plugged(c.plugged);
        p.master.enable_channel(0);
        p.slave.enable_channel(0);
        const uint8_t toggled = c.plugged ? kCoarseResetFlag : 0;

        p.master.start_daq();
        EXPECT_EQ(p.master.read(8) & kCoarseResetFlag, toggled);
        EXPECT_EQ(p.slave.read(8) & kCoarseResetFlag, toggled);
        p.master.wait(milliseconds(3));
        const double start_ps =
            static_cast<double>(p.slave.clock.now().time_since_epoch().count()) * 1000;
        p.slave.start_daq();
        EXPECT_EQ(p.master.read(8) & kCoarseResetFlag, 0);
        EXPECT_EQ(p.slave.read(8) & kCoarseResetFlag, 0);

        p.acquire(2);
        for (TdcBench* b : {&p.master, &p.slave}) {
            if (!c.plugged && b == &p.slave) continue;  // its clock came over the cable
            const bool resets =
                c.plugged && ((b == &p.master) ? c.master_reset_enabled : c.slave_reset_enabled);
            const double lock_ps =
                static_cast<double>(b->pll().locked_since().time_since_epoch().count()) * 1000;
            EXPECT_NEAR(origin_ps(b->tdc().hits().last(1).at(0).hit), resets ? start_ps : lock_ps,
                        1e-3);
        }
    }
}

TEST(SimCrtCable, CrtMasterSendsNothingBeforeAPulseFromElsewhere) {
    struct Case {
        const char* what;
        std::function<void(CabledPair&)> pulse;
        bool releases;
    };
    const Case cases[] = {
        {"the slave's DAQ start", [](CabledPair& p) { p.slave.start_daq(); }, true},
        {"a pulse on the input",
         [](CabledPair& p) {
             p.set_plugged(false);
             p.master.tdc().coarse_reset_input(p.master.clock.now(), true);
         },
         true},
        {"the slave's DAQ start, unplugged",
         [](CabledPair& p) {
             p.set_plugged(false);
             p.slave.start_daq();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CabledPair p;
        p.run_master();
        p.run_slave();
        p.master.set_bit(14, 3, true);
        p.master.set_bit(14, 5, true);
        p.slave.set_bit(14, 3, true);
        p.master.enable_channel(0);
        p.slave.enable_channel(0);
        p.master.start_daq();  // its own pulse does not count
        EXPECT_EQ(p.acquire(3).first, 0u);

        const double pulse_ps =
            static_cast<double>(p.master.clock.now().time_since_epoch().count()) * 1000;
        c.pulse(p);
        const size_t n = p.acquire(2).first;
        if (!c.releases) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        // 500000 pulses per second and 100000 of the shared source.
        EXPECT_NEAR(static_cast<double>(n), 1200, 70);
        const std::vector<ksim::HitLog::Record> log = p.master.tdc().hits().last(n);
        EXPECT_GE(log.front().hit.source_ps, pulse_ps);
        EXPECT_LT(log.front().hit.source_ps, pulse_ps + 20e6);
        EXPECT_NEAR(origin_ps(log.back().hit), pulse_ps, 1e-3);
    }
}

// Master and slave on the master's clock, counting from the slave's DAQ start, the master in
// CRT master mode: both send from the same instant on. `master_bits` and `slave_bits` go into
// register 14 besides the coarse reset enable.
void run_coincidences(CabledPair& p, uint8_t master_bits, uint8_t slave_bits, int ms) {
    p.run_master();
    p.run_slave();
    p.master.write(14, static_cast<uint8_t>(p.master.read(14) | 0x28 | master_bits));
    p.slave.write(14, static_cast<uint8_t>(p.slave.read(14) | 0x08 | slave_bits));
    for (unsigned ch = 0; ch < 4; ++ch) {
        p.master.enable_channel(ch);
        p.slave.enable_channel(ch);
    }
    p.master.start_daq();
    p.master.wait(milliseconds(1));
    p.slave.start_daq();
    const auto [m, s] = p.acquire(ms);
    EXPECT_EQ(m, p.master.link.daq().stats().frames);
    EXPECT_EQ(s, p.slave.link.daq().stats().frames);
}

TEST(SimCrtCable, SharedPulsesReachBothBoardsWithEachBoardsJitter) {
    struct Case {
        double master_jitter_ps;
        double slave_jitter_ps;
    };
    for (const Case& c : {Case{0, 0}, Case{30, 40}, Case{0, 100}}) {
        SCOPED_TRACE(testing::Message() << c.master_jitter_ps << " / " << c.slave_jitter_ps);
        ksim::BoardProfile m = tdc_test::tdc_only_profile();
        ksim::BoardProfile s = tdc_test::tdc_only_profile();
        m.coincidence_jitter_ps = c.master_jitter_ps;
        s.coincidence_jitter_ps = c.slave_jitter_ps;
        CabledPair p(m, s);
        run_coincidences(p, 0x10, 0x10, 20);  // trigger filter: shared pulses only
        const auto master = tdc_test::shared_hits(p.master, ksim::HitLog::kDefaultCapacity);
        const auto slave = tdc_test::shared_hits(p.slave, ksim::HitLog::kDefaultCapacity);
        EXPECT_EQ(master.size(), p.master.link.daq().stats().frames);  // no singles
        // 100000 shared pulses per second on each of 4 channels.
        EXPECT_NEAR(static_cast<double>(master.size()), 8000, 200);
        ASSERT_EQ(master.size(), slave.size());
        double sum = 0;
        double squares = 0;
        double own_squares = 0;
        const ksim::TdcLayout layout = p.master.tdc_layout();
        for (const auto& [key, hit] : master) {
            const auto other = slave.find(key);
            ASSERT_NE(other, slave.end());
            const ksim::TdcHit& s_hit = other->second;
            ASSERT_EQ(hit.source_ps, s_hit.source_ps);
            ASSERT_EQ(hit.width_ps, s_hit.width_ps);
            const double d = hit.rise_ps - s_hit.rise_ps;
            ASSERT_NEAR(d, hit.jitter_ps - s_hit.jitter_ps, 1e-3);
            if (c.master_jitter_ps == 0 && c.slave_jitter_ps == 0) {
                // One clock, one origin: the same coarse period on both boards.
                ASSERT_EQ(ksim::unpack_tdc_word(layout, hit.word).coarse_time,
                          ksim::unpack_tdc_word(layout, s_hit.word).coarse_time);
            }
            sum += d;
            squares += d * d;
            own_squares += hit.jitter_ps * hit.jitter_ps;
        }
        const auto n = static_cast<double>(master.size());
        const double sigma = std::hypot(c.master_jitter_ps, c.slave_jitter_ps);
        EXPECT_NEAR(sum / n, 0, 4 * sigma / std::sqrt(n) + 1e-9);
        EXPECT_NEAR(std::sqrt(squares / n), sigma, 0.05 * sigma + 1e-9);
        EXPECT_NEAR(std::sqrt(own_squares / n), c.master_jitter_ps,
                    0.05 * c.master_jitter_ps + 1e-9);
    }
}

TEST(SimCrtCable, CoincidenceFilterPassesThePulsesTheOtherBoardSawWithinTheWindow) {
    ksim::BoardProfile m = tdc_test::tdc_only_profile();
    ksim::BoardProfile s = tdc_test::tdc_only_profile();
    m.coincidence_jitter_ps = 1000;
    s.coincidence_jitter_ps = 1000;
    m.coincidence_window_ns = 1;
    CabledPair p(m, s);
    run_coincidences(p, 0x40, 0x10, 20);
    const auto master = tdc_test::shared_hits(p.master, ksim::HitLog::kDefaultCapacity);
    const auto slave = tdc_test::shared_hits(p.slave, ksim::HitLog::kDefaultCapacity);
    EXPECT_EQ(master.size(), p.master.link.daq().stats().frames);  // no singles
    ASSERT_GT(slave.size(), 7000u);
    const ksim::SharedHits master_view = ksim::shared_hits_for(
        CabledPair::kSourceSeed, m, CabledPair::kMasterSeed, s, CabledPair::kSlaveSeed);
    size_t within = 0;
    for (const auto& [key, hit] : slave) {
        const bool inside = std::abs(master_view.jitter_ps(key.second) - hit.jitter_ps) <= 1000;
        EXPECT_EQ(master.count(key), inside ? 1u : 0u) << key.first << " " << key.second;
        within += inside;
    }
    EXPECT_EQ(within, master.size());
    // |N(0, 1000 sqrt 2)| <= 1000 with the probability erf(1/2).
    EXPECT_NEAR(static_cast<double>(within) / static_cast<double>(slave.size()), std::erf(0.5),
                0.03);

    // Without the cable the other board's triggers do not come: nothing passes.
    p.set_plugged(false);
    p.acquire(1);
    EXPECT_EQ(p.acquire(5).first, 0u);
    p.set_plugged(true);
    p.acquire(1);
    EXPECT_GT(p.acquire(5).first, 500u);
}

TEST(SimCrtCable, SharedPulsesJoinTheSinglesInTimeOrderTheSameForTheSeed) {
    auto run = [] {
        ksim::BoardProfile unlimited = tdc_test::tdc_only_profile();
        unlimited.daq_frame_rate = 0;
        CabledPair p(unlimited, unlimited);
        run_coincidences(p, 0, 0, 5);
        std::vector<ksim::HitLog::Record> log =
            p.slave.tdc().hits().last(p.slave.link.daq().stats().frames);
        std::map<unsigned, double> last_rise;
        size_t shared = 0;
        for (const ksim::HitLog::Record& r : log) {
            if (last_rise.count(r.channel)) {
                EXPECT_GT(r.hit.rise_ps, last_rise[r.channel]);
            }
            last_rise[r.channel] = r.hit.rise_ps;
            shared += r.shared.has_value();
        }
        // 4 x 500000 singles and 4 x 100000 shared pulses per second.
        EXPECT_NEAR(static_cast<double>(log.size()), 12000, 300);
        EXPECT_NEAR(static_cast<double>(shared), 2000, 150);
        std::vector<uint64_t> words;
        for (const ksim::HitLog::Record& r : log) words.push_back(r.hit.word);
        return words;
    };
    EXPECT_EQ(run(), run());
}

// A host that does not read for long: each channel keeps only its newest hits, shared and single
// still in time order, and the rest is counted lost.
TEST(SimCrtCable, ChannelsFarBehindKeepTheirNewestHitsOfBothTrains) {
    CabledPair p;
    run_coincidences(p, 0, 0, 1);
    p.master.wait(milliseconds(500));
    p.acquire(3);
    const auto& stats = p.slave.link.daq().stats();
    // 500 ms of 4 x 600000 pulses per second, less what the FIFO and the channels hold.
    EXPECT_GT(stats.lost_frames,
              1'200'000 - 4 * ksim::TdcChannel::kBuffer - ksim::DaqStream::kFifoBytes / 7);
    const size_t n = std::min<size_t>(stats.frames, ksim::HitLog::kDefaultCapacity);
    std::map<unsigned, double> last_rise;
    size_t shared = 0;
    for (const ksim::HitLog::Record& r : p.slave.tdc().hits().last(n)) {
        if (last_rise.count(r.channel)) {
            EXPECT_GT(r.hit.rise_ps, last_rise[r.channel]);
        }
        last_rise[r.channel] = r.hit.rise_ps;
        shared += r.shared.has_value();
    }
    EXPECT_GT(shared, n / 10);
}

// A board whose host does not look keeps the net effect of what it missed: the flag's parity and
// the last pulse.
TEST(SimCrtCable, PulsesNobodyTakesStayBounded) {
    tdc_test::HostTime host = ksim::EmulatedClock::HostClock::now();
    const ksim::EmulatedClock clock(1, [&] { return host; });
    ksim::CrtCable cable;
    const size_t sent = ksim::CrtCable::kMaxPulses + 3;
    ksim::CrtCable::time_point last{};
    for (size_t i = 0; i < sent; ++i) {
        host += std::chrono::nanoseconds(100);
        last = cable.send_pulse(1, clock);
    }
    const std::vector<ksim::CrtCable::Pulse> got = cable.collect(0, clock).pulses;
    EXPECT_LE(got.size(), ksim::CrtCable::kMaxPulses);
    EXPECT_EQ(got.size() % 2, sent % 2);
    EXPECT_EQ(got.back().at, last);
    EXPECT_TRUE(cable.collect(0, clock).pulses.empty());
}

}  // namespace
