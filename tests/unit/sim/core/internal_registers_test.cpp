// Where the emulated core keeps the registers whose addresses the host derives from the
// capabilities, and which of them the host may change.
#include "core/internal_registers.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each case changes a copy of the "default" profile and lists the registers that must then read a
// fixed value and ignore writes, plus the address where SPI master 2's writable clock divider must
// land.
struct LayoutCase {
    const char* name;
    std::function<void(ksim::BoardProfile&)> change;
    std::vector<std::pair<uint8_t, uint8_t>> read_only;  // address, value
    uint8_t divider;                                     // address of SPI master 2's clock divider
};

// Reading the rows against the first: a fifth TDC channel moves the divider from 18 to 19 and the
// last fixed register from 21 to 23, no TDC moves everything down by one to 17, and one I2C master
// moves everything up by one to 19.
const LayoutCase layout_cases[] = {
    {"default: 4 TDC channels, 1 SPI master, 2 writers",
     [](ksim::BoardProfile&) {},
     {{16, 40}, {17, 40}, {19, 0}, {20, 0}, {21, 60}},
     18},
    {"5 TDC channels",
     [](ksim::BoardProfile& p) {
         p.tdc_channels = 5;
         // These two values show up at 16 and 17 in place of the default 40 and 40.
         p.writer_bits = {24, 32};
     },
     {{16, 24}, {17, 32}, {20, 0}, {21, 0}, {22, 0}, {23, 60}},
     19},
    {"no TDC",
     [](ksim::BoardProfile& p) {
         p.tdc_channels = 0;
         // The 50 shows up at 18, where the default profile's 60 sits at 21.
         p.ref_clk_mhz = 50;
     },
     {{15, 40}, {16, 40}, {18, 50}},
     17},
    {"one I2C master",
     [](ksim::BoardProfile& p) { p.i2c_masters = 1; },
     {{17, 40}, {18, 40}, {20, 0}, {21, 0}, {22, 60}},
     19},
};

TEST(SimInternalRegisters, DerivedBlocksSitWhereTheHostLooks) {
    for (const LayoutCase& c : layout_cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so one case's change never leaks into the next.
        ksim::BoardProfile p = *ksim::builtin_profile("default");
        c.change(p);
        ksim::InternalRegisters regs(p);
        for (const auto& [addr, value] : c.read_only) {
            SCOPED_TRACE(int{addr});
            EXPECT_EQ(regs.read(addr), value);
            // Writing value + 1 and reading the old value back shows the write was ignored; no
            // listed value is near 255, so the + 1 cannot wrap.
            regs.write(addr, static_cast<uint8_t>(value + 1));
            EXPECT_EQ(regs.read(addr), value);
        }
        EXPECT_EQ(ksim::InternalRegisters::spi_divider_address(p, 2), c.divider);
        // The divider powers on at 3 and, unlike the fixed registers, keeps what is written to it.
        EXPECT_EQ(regs.read(c.divider), 3);
        regs.write(c.divider, 10);
        EXPECT_EQ(regs.read(c.divider), 10);
    }
}

TEST(SimInternalRegisters, CapabilitiesAndPowerOnValuesComeFromTheProfile) {
    const ksim::BoardProfile p = *ksim::builtin_profile("default");
    const ksim::InternalRegisters regs(p);
    // Power-on values of registers 0 to 11, read in address order with the loop index as the
    // address.
    const uint8_t expected[] = {0, 0, 0, 1, 2, 4, 0x1A, 0x88, 0, 0, 255, 2};
    for (uint8_t addr = 0; addr < std::size(expected); ++addr) {
        EXPECT_EQ(regs.read(addr), expected[addr]) << "register " << int{addr};
    }
}

// In this profile the computed divider address 3 is the register that reads 1, and writing 9 there
// does not change it.
TEST(SimInternalRegisters, OldFirmwareDividerGivesWayToTheSpiMasterCount) {
    const ksim::BoardProfile p = *ksim::builtin_profile("old_firmware");
    EXPECT_EQ(ksim::InternalRegisters::spi_divider_address(p, 2), 3);
    ksim::InternalRegisters regs(p);
    regs.write(3, 9);
    EXPECT_EQ(regs.read(3), 1);
}

TEST(SimInternalRegisters, ClearAndPowerOnRestoreDifferentSets) {
    ksim::InternalRegisters regs(*ksim::builtin_profile("default"));
    regs.write(10, 1);
    regs.write(15, 0xFF);
    regs.force(21, 99);  // test set-up may change a read-only register
    EXPECT_EQ(regs.read(21), 99);
    // Clearing the configuration resets the writable registers, 10 back to 255 and 15 back to 0,
    // but leaves the forced 99 at 21; only power_on restores 21 to 60.
    regs.clear_configuration();
    EXPECT_EQ(regs.read(10), 255);
    EXPECT_EQ(regs.read(15), 0);
    EXPECT_EQ(regs.read(21), 99);
    regs.power_on();
    EXPECT_EQ(regs.read(21), 60);
}

TEST(SimInternalRegisters, FirmwareDatesCompareByDay) {
    // Only the day counts: 23:59:59 on the day before is earlier, and midnight on the day itself
    // is not; empty or unreadable text counts as earlier.
    EXPECT_TRUE(ksim::firmware_date_before("2017/11/04 23:59:59", 2017, 11, 5));
    EXPECT_FALSE(ksim::firmware_date_before("2017/11/05 00:00:00", 2017, 11, 5));
    EXPECT_FALSE(ksim::firmware_date_before("2019/03/14 10:22:05", 2017, 11, 5));
    EXPECT_TRUE(ksim::firmware_date_before("", 2017, 11, 5));
    EXPECT_TRUE(ksim::firmware_date_before("garbage", 2017, 11, 5));
}

}  // namespace
