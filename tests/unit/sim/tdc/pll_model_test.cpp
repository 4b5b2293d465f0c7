// The emulated TDC PLL as the host drives it: counters through the reconfiguration cache, the
// output and its lock, the input clock switch and the status and reference clock registers.
#include "tdc/pll_model.h"

#include <gtest/gtest.h>

#include "tdc_bench.h"

namespace {

using tdc_test::microseconds;
using tdc_test::milliseconds;
using tdc_test::TdcBench;

constexpr uint8_t kStatus = 8;
constexpr uint8_t kRefClock = 19;  // after the two error counters of a board without user writers
constexpr uint8_t kLocked = 0x04;
constexpr uint8_t kInternalBad = 0x01;
constexpr uint8_t kExternalBad = 0x02;
constexpr uint8_t kActiveExternal = 0x08;

TEST(SimPllModel, CountersComeFromTheCacheOnlyWhenReconfigured) {
    struct Case {
        uint16_t m;
        uint16_t n;
        double mhz;
    };
    const Case cases[] = {{10, 3, 200}, {5, 2, 150}, {37, 18, 60.0 * 37 / 18},
                          {1, 1, 60},   {2, 1, 120}, {1, 2, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.m << " N " << c.n);
        TdcBench b;
        b.set_counter(1, c.m);
        b.set_counter(0, c.n);
        EXPECT_EQ(b.pll().m(), 1u);  // cached, not yet in use
        EXPECT_EQ(b.pll().n(), 1u);
        b.fast(2);
        EXPECT_EQ(b.pll().m(), c.m);
        EXPECT_EQ(b.pll().n(), c.n);
        EXPECT_DOUBLE_EQ(b.pll().output_mhz(), c.mhz);
    }
}

TEST(SimPllModel, OnlyTheParameterCopiedByCommandOneReachesTheCache) {
    TdcBench b;
    b.set_counter(1, 8);
    // High count 2 of the M counter written but never copied: M stays 4 + 4.
    b.send({0x50, 2, 12, 0 << 5 | 1 << 1, 13, 2});
    b.fast(2);
    EXPECT_EQ(b.pll().m(), 8u);
    // A 9-bit count: bit 8 comes from register 12's bit 0.
    b.send({0x50, 2, 12, 0 << 5 | 1 << 1 | 1, 13, 0x2C});  // high = 300
    b.fast(1);
    b.fast(2);
    EXPECT_EQ(b.pll().m(), 304u);
    // Counter types other than N and M are not this PLL's.
    b.send({0x50, 2, 12, 1 << 5 | 2 << 1, 13, 9});
    b.fast(1);
    b.fast(2);
    EXPECT_EQ(b.pll().m(), 304u);
    EXPECT_EQ(b.pll().n(), 1u);
}

TEST(SimPllModel, LocksAfterTheLockTimeOnlyWithAnOutputInTheVcoRange) {
    struct Case {
        uint16_t m;
        uint16_t n;
        bool locks;
    };
    // 60 MHz reference: 20 and 500 MHz are the range's ends.
    const Case cases[] = {{10, 3, true}, {1, 3, true},   {25, 3, true},
                          {1, 4, false}, {26, 3, false}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.m << " N " << c.n);
        TdcBench b;
        b.set_counter(1, c.m);
        b.set_counter(0, c.n);
        if (c.m == 0) {  // a counter that divides by nothing
            b.send({0x50, 2, 12, 4 << 5 | 1 << 1, 13, 0});
            b.fast(1);
        }
        b.fast(2);
        EXPECT_EQ(b.read(kStatus) & kLocked, 0);  // not enabled
        b.set_bit(14, 1, true);
        b.wait(ksim::PllModel::kLockTime - microseconds(1));
        EXPECT_EQ(b.read(kStatus) & kLocked, 0);
        b.wait(microseconds(1));
        EXPECT_EQ((b.read(kStatus) & kLocked) != 0, c.locks);
        b.set_bit(14, 1, false);
        EXPECT_EQ(b.read(kStatus) & kLocked, 0);
    }
}

TEST(SimPllModel, ReconfiguringRelocks) {
    TdcBench b;
    b.run_pll(10, 3);
    ASSERT_TRUE(b.read(kStatus) & kLocked);
    b.set_counter(1, 5);
    b.set_counter(0, 2);
    b.fast(2);
    EXPECT_EQ(b.read(kStatus) & kLocked, 0);
    b.wait(ksim::PllModel::kLockTime);
    EXPECT_TRUE(b.read(kStatus) & kLocked);
    EXPECT_DOUBLE_EQ(b.pll().output_mhz(), 150);
}

TEST(SimPllModel, ActiveClockFollowsTheSwitchOnlyWhileBothClocksRun) {
    TdcBench b;
    b.run_pll(10, 3);
    EXPECT_EQ(b.read(kStatus), kExternalBad | kLocked);
    EXPECT_EQ(b.read(kRefClock), 60);

    b.set_bit(14, 0, true);  // external requested, but it is dead
    b.wait(milliseconds(1));
    EXPECT_EQ(b.read(kStatus), kExternalBad | kLocked);

    b.pll().set_external_alive(true);
    EXPECT_EQ(b.read(kStatus), kLocked);  // still internal: the switch did not change since
    b.set_bit(14, 0, false);
    b.set_bit(14, 0, true);
    EXPECT_EQ(b.read(kStatus), kActiveExternal);  // relocking on the new reference
    b.wait(ksim::PllModel::kLockTime);
    EXPECT_EQ(b.read(kStatus), kActiveExternal | kLocked);
    EXPECT_EQ(b.read(kRefClock), 60);

    b.pll().set_external_alive(false);  // the other board stopped
    EXPECT_EQ(b.read(kStatus), kActiveExternal | kExternalBad);
    EXPECT_EQ(b.read(kRefClock), 0);
    b.set_bit(14, 0, false);  // cannot go back while the external clock is dead
    b.wait(milliseconds(1));
    EXPECT_EQ(b.read(kStatus), kActiveExternal | kExternalBad);

    b.pll().set_external_alive(true);
    b.set_bit(14, 0, true);
    b.set_bit(14, 0, false);
    b.wait(ksim::PllModel::kLockTime);
    EXPECT_EQ(b.read(kStatus), kLocked);
}

TEST(SimPllModel, InternalReferenceIsTheProfilesClock) {
    ksim::BoardProfile p = tdc_test::tdc_only_profile();
    p.ref_clk_mhz = 50;
    TdcBench b(p);
    b.run_pll(4, 1);
    EXPECT_DOUBLE_EQ(b.pll().output_mhz(), 200);
    EXPECT_EQ(b.read(kRefClock), 50);
    EXPECT_TRUE(b.read(kStatus) & kLocked);

    p.ref_clk_mhz = 0;  // no internal clock at all
    TdcBench dead(p);
    dead.run_pll(4, 1);
    EXPECT_EQ(dead.read(kStatus), kInternalBad | kExternalBad);
}

TEST(SimPllModel, UnlockFaultHoldsTheLockOffUntilCleared) {
    TdcBench b;
    b.run_pll(10, 3);
    b.pll().set_unlock_fault(true);
    b.wait(milliseconds(10));
    EXPECT_EQ(b.read(kStatus) & kLocked, 0);
    b.pll().set_unlock_fault(false);
    EXPECT_EQ(b.read(kStatus) & kLocked, 0);
    b.wait(ksim::PllModel::kLockTime);
    EXPECT_TRUE(b.read(kStatus) & kLocked);
}

TEST(SimPllModel, PhaseStepsShiftTheOutputByEighthsOfItsPeriod) {
    TdcBench b;
    b.run_pll(10, 3);
    b.fast(3);
    b.fast(3);
    b.fast(4);
    b.fast(3);
    EXPECT_EQ(b.pll().phase_steps(), 2);
    EXPECT_DOUBLE_EQ(b.pll().phase_offset_ps(), 2 * 5000.0 / 8);
    b.fast(2);  // a relock starts from phase 0
    EXPECT_EQ(b.pll().phase_steps(), 0);
}

TEST(SimPllModel, ResetsTakeTheControlBitsAndTheCountersBack) {
    TdcBench b;
    b.run_pll(10, 3);
    b.fast(5);  // configuration registers cleared: register 14 too
    EXPECT_FALSE(b.pll().enabled());
    EXPECT_EQ(b.read(kStatus) & kLocked, 0);
    EXPECT_EQ(b.pll().m(), 10u);

    b.set_bit(14, 1, true);
    b.wait(milliseconds(1));
    ASSERT_TRUE(b.read(kStatus) & kLocked);
    b.fast(6);  // FPGA reset: power-on counters
    EXPECT_EQ(b.pll().m(), 1u);
    EXPECT_EQ(b.pll().n(), 1u);
    EXPECT_FALSE(b.pll().enabled());
    EXPECT_EQ(b.read(kStatus) & kLocked, 0);
}

}  // namespace
