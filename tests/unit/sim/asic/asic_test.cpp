// The emulated ASIC and the ASIC board's FPGA application: bank storage and faults, the
// loop-back, the reset, the duty-cycle meter in (stepped) emulated time and the count windows,
// also with emulated time running faster than the host's.
#include <gtest/gtest.h>

#include <vector>

#include "asic/asic_model.h"
#include "asic_bench.h"

namespace {

using asic_test::AsicApplication;
using asic_test::AsicModel;
using asic_test::HostClock;

// Each word's low 24 bits become three bytes, most significant first.
std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) out.insert(out.end(), {uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    return out;
}

// Trailing bytes that don't make a whole word are dropped.
std::vector<uint32_t> words_of(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 2 < bytes.size(); i += 3)
        out.push_back(uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2]);
    return out;
}

std::vector<uint32_t> transfer(AsicModel& asic, const std::vector<uint32_t>& words) {
    const std::vector<uint8_t> mosi = bytes_of(words);
    std::vector<uint8_t> miso(mosi.size());
    asic.transfer(mosi, miso);
    return words_of(miso);
}

TEST(SimAsicTest, PowerOnBanksLookLikeAChipAndTheVersionBankIsReadOnly) {
    AsicModel asic;
    int nonzero = 0;
    // Power-on content must have more than 30 nonzero banks.
    for (uint8_t b = 0; b < AsicModel::kBanks; ++b) nonzero += asic.bank(b) != 0;
    EXPECT_GT(nonzero, 30);
    EXPECT_EQ(asic.bank(AsicModel::kVersionBank), AsicModel::kVersion);
    // A write word (bit 23 clear) aimed at bank 0x26, the version bank, leaves it unchanged.
    transfer(asic, {0x261234});
    EXPECT_EQ(asic.bank(AsicModel::kVersionBank), AsicModel::kVersion);
}

// Bit 23 set reads the bank in bits 22-16, otherwise the low 16 bits are written there; a read
// answers within its own word, so the second word sees the first word's write, and 0x851111's data
// bits are ignored.
TEST(SimAsicTest, WritesStoreReadsAnswerDuringTheirOwnWord) {
    AsicModel asic;
    const std::vector<uint32_t> answer =
        transfer(asic, {0x05BEEF, 0x850000, 0xA60000, 0xFF3FE0, 0xB00000, 0x851111});
    // Writes answer 0, and 0xA60000 reads the version bank.
    EXPECT_EQ(answer, (std::vector<uint32_t>{0, 0xBEEF, AsicModel::kVersion, 0x3FE0, 0, 0xBEEF}));
    EXPECT_EQ(asic.bank(5), 0xBEEF);
    // One log entry for each transfer, naming it read, write or mixed with its word count.
    EXPECT_EQ(asic.transfer_log().back(), "mixed 6");
    transfer(asic, {0x010001, 0x020002});
    transfer(asic, {0x810000});
    EXPECT_EQ(asic.transfer_log().size(), 3u);
    EXPECT_EQ(asic.transfer_log()[1], "write 2");
    EXPECT_EQ(asic.transfer_log()[2], "read 1");
}

TEST(SimAsicTest, FailingBankKeepsItsContentAndResetRestoresPowerOn) {
    AsicModel asic;
    const uint16_t before = asic.bank(7);
    asic.fail_store(7);
    // The failing bank keeps its content while the next word in the same transfer still stores.
    transfer(asic, {0x07ABCD, 0x081234});
    EXPECT_EQ(asic.bank(7), before);
    EXPECT_EQ(asic.bank(8), 0x1234);
    asic.reset();
    EXPECT_EQ(asic.bank(8), AsicModel::power_on_banks()[8]);
}

TEST(SimAsicTest, PartialWordIsAnsweredWithZeros) {
    AsicModel asic;
    const std::vector<uint8_t> mosi = {0x85, 0x00, 0x00, 0x85};
    // One whole word plus a spare byte; 0xEE shows that the spare byte is overwritten with 0.
    std::vector<uint8_t> miso(mosi.size(), 0xEE);
    asic.transfer(mosi, miso);
    EXPECT_EQ(miso[3], 0);
}

class SimAsicApplicationTest : public testing::Test, protected asic_test::AsicBench {
  protected:
    // The bench clock runs at scale 1, so host and emulated microseconds are equal here.
    void advance_us(double us) { time.advance_host_us(us); }
};

TEST_F(SimAsicApplicationTest, MeasurementCompletesOnlyAfterItsWindow) {
    regs[AsicApplication::kWindow] = 390;  // 998.4 µs
    app.fast_command(AsicApplication::kMeasureCommand, regs);
    advance_us(990);
    // At 390 × 256 cycles the window is still open at 990 µs and must have closed by 1000 µs.
    EXPECT_EQ(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kMeasureDone, 0);
    advance_us(10);
    EXPECT_NE(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kMeasureDone, 0);
}

TEST_F(SimAsicApplicationTest, CountWindowFlagRisesOncePerWindowAndReadingTakesIt) {
    EXPECT_EQ(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kCountWindowDone, 0);
    advance_us(AsicApplication::kCountWindowUs);
    EXPECT_NE(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kCountWindowDone, 0);
    // Reading takes the flag: a second read straight after sees 0 until another window ends.
    EXPECT_EQ(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kCountWindowDone, 0);
    advance_us(AsicApplication::kCountWindowUs);
    EXPECT_NE(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kCountWindowDone, 0);
}

// With emulated time F times as fast, a measurement's window and a count window pass in 1/F of
// the host time, and not before.
TEST(SimAsicApplicationTimeScale, WindowsEndFTimesSoonerInHostTime) {
    for (const double scale : {1.0, 8.0, 250.0}) {
        SCOPED_TRACE(scale);
        asic_test::SteppedClock time(scale);
        AsicModel asic;
        AsicApplication app{asic, 7, time.clock};
        AsicApplication::Registers regs{};
        // Host time where `us` of emulated time have passed.
        const auto at_emulated_us = [&](double us) {
            // Sets host time absolutely from its zero, when the measurement began, to us / scale
            // rounded to the host clock's tick.
            time.host = HostClock::time_point(std::chrono::round<HostClock::duration>(
                std::chrono::duration<double, std::micro>(us / scale)));
        };
        const auto flag = [&](uint16_t bit) {
            return (app.read(AsicApplication::kMeasureHigh, regs) & bit) != 0;
        };
        regs[AsicApplication::kWindow] = 390;  // 998.4 µs
        app.fast_command(AsicApplication::kMeasureCommand, regs);
        // 997.4 and 999.4 µs lie 1 µs either side of the 998.4 µs window; at scale 250 that 1 µs
        // is only 4 ns of host time.
        at_emulated_us(997.4);
        EXPECT_FALSE(flag(AsicApplication::kMeasureDone));
        at_emulated_us(999.4);
        EXPECT_TRUE(flag(AsicApplication::kMeasureDone));
        // The count window is bracketed the same way, 1 µs on each side of kCountWindowUs.
        at_emulated_us(AsicApplication::kCountWindowUs - 1);
        EXPECT_FALSE(flag(AsicApplication::kCountWindowDone));
        at_emulated_us(AsicApplication::kCountWindowUs + 1);
        EXPECT_TRUE(flag(AsicApplication::kCountWindowDone));
    }
}

TEST_F(SimAsicApplicationTest, UserResetRestoresTheAsic) {
    // The bank is set directly, bypassing SPI, so only the application's reset can restore it.
    asic.set_bank(3, 0x1234);
    app.reset(regs);
    EXPECT_EQ(asic.bank(3), AsicModel::power_on_banks()[3]);
}

}  // namespace
