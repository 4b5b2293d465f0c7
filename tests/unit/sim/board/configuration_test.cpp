// The board's configuration path driven as the host drives it over interface B: the flash
// programmed with an image (bit-reversed) and handed back to the FPGA, a bitstream clocked
// straight into the FPGA, power cycles, images that are not valid and a flash page that fails.
#include <gtest/gtest.h>

#include "board/board.h"
#include "profile/firmware_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kConfigDone = 0x20;
constexpr uint8_t kNStatus = 0x40;

class SimBoardConfiguration : public testing::Test {
  protected:
    SimBoardConfiguration() {
        EXPECT_EQ(board.interface_a().open(a), ksim::kFtOk);
        EXPECT_EQ(board.interface_a().set_timeouts(a, 20, 20), ksim::kFtOk);
        EXPECT_EQ(board.interface_b().open(b), ksim::kFtOk);
        EXPECT_EQ(board.interface_b().set_timeouts(b, 20, 20), ksim::kFtOk);
        EXPECT_EQ(board.interface_b().set_bit_mode(b, 0, ksim::kModeMpsse), ksim::kFtOk);
    }

    // The TDC channel count register over interface A's register protocol; empty when nothing
    // answers. A leaves its FIFO mode afterwards so that B keeps its pins.
    Bytes tdc_channels_register() {
        EXPECT_EQ(board.interface_a().set_bit_mode(a, 0xFF, ksim::kModeSyncFifo), ksim::kFtOk);
        uint32_t accepted = 0;
        EXPECT_EQ(board.interface_a().write(a, Bytes{0x80, 1, 5}, accepted), ksim::kFtOk);
        Bytes reply;
        EXPECT_EQ(board.interface_a().read(a, 1, reply, nullptr), ksim::kFtOk);
        EXPECT_EQ(board.interface_a().set_bit_mode(a, 0, ksim::kModeReset), ksim::kFtOk);
        return reply;
    }

    void write_b(const Bytes& bytes) {
        uint32_t accepted = 0;
        ASSERT_EQ(board.interface_b().write(b, bytes, accepted), ksim::kFtOk);
        ASSERT_EQ(accepted, bytes.size());
    }
    uint8_t read_b() {
        Bytes in;
        EXPECT_EQ(board.interface_b().read(b, 1, in, nullptr), ksim::kFtOk);
        EXPECT_EQ(in.size(), 1u);
        return in.empty() ? 0 : in[0];
    }
    uint8_t read_pins() {
        write_b({0x81});
        return read_b();
    }
    void set_pins() { write_b({0x80, pins, directions}); }

    // One flash instruction as the programmer sends it; without read-back it polls the status
    // until the flash is no longer busy.
    uint8_t spi(const Bytes& data, bool read_back) {
        pins &= 0xF7;
        Bytes buffer{0x80,
                     pins,
                     directions,
                     0x11,
                     uint8_t((data.size() - 1) & 0xFF),
                     uint8_t((data.size() - 1) >> 8)};
        buffer.insert(buffer.end(), data.begin(), data.end());
        if (read_back) {
            buffer.insert(buffer.end(), {0x24, 0x00, 0x00});
        } else {
            pins |= 0x08;
            buffer.insert(buffer.end(), {0x80, pins, directions});
        }
        buffer.push_back(0x87);
        write_b(buffer);
        if (read_back) {
            const uint8_t answer = read_b();
            pins |= 0x08;
            set_pins();
            return answer;
        }
        while (spi({0x05}, true) & 0x01) {
        }
        return 0xFF;
    }

    void take_fpga_off_flash() {
        pins = read_pins();
        directions = 0x9B;
        set_pins();
        pins = static_cast<uint8_t>((pins & ~0x10) | 0x88);
        set_pins();
    }

    // The flash update: erase every sector, program the .rpd bit-reversed, hand the flash back.
    void program_flash(const Bytes& rpd) {
        take_fpga_off_flash();
        ASSERT_EQ(spi({0xAB, 0, 0, 0}, true), 0x14);
        const uint32_t sector = 256 * 256;
        for (uint32_t s = 0; s < 32; ++s) {
            spi({0x06}, false);
            const uint32_t address = s * sector;
            spi({0xD8, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)}, false);
        }
        for (uint32_t address = 0; address < rpd.size(); address += 256) {
            spi({0x06}, false);
            Bytes page{0x02, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
            for (uint32_t i = address; i < std::min<size_t>(rpd.size(), address + 256); ++i) {
                page.push_back(ksim::reverse_bits(rpd[i]));
            }
            spi(page, false);
        }
        pins |= 0x08;
        set_pins();
        hand_flash_back();
    }
    void hand_flash_back() {
        directions = 0x93;
        pins = static_cast<uint8_t>((pins | 0x10) & ~0x80);
        set_pins();
        for (int i = 0; i < 10; ++i) write_b({0x82, uint8_t(i % 2 == 0 ? 0xFF : 0x00), 0xFF});
        write_b({0x82, 0xFF, 0xFF});
    }

    // The direct load of a .rbf: LSB-first bytes into the FPGA, then the high-byte pulses.
    void load_direct(const Bytes& rbf) {
        write_b({0x80, 0x01, 0xE7});
        write_b({0x82, 0x00, 0x00});
        read_pins();
        write_b({0x82, 0x00, 0xFF});
        write_b({0x80, 0x10, 0x9B});
        read_pins();
        for (size_t at = 0; at < rbf.size(); at += 65001) {
            const size_t n = std::min<size_t>(65001, rbf.size() - at);
            Bytes chunk{0x19, uint8_t((n - 1) & 0xFF), uint8_t((n - 1) >> 8)};
            chunk.insert(chunk.end(), rbf.begin() + static_cast<std::ptrdiff_t>(at),
                         rbf.begin() + static_cast<std::ptrdiff_t>(at + n));
            write_b(chunk);
        }
        read_pins();
        write_b({0x80, 0xFF, 0x9B});
        for (int i = 0; i < 5; ++i) {
            write_b({0x82, 0xFF, 0xFF});
            write_b({0x82, 0x00, 0xFF});
        }
        write_b({0x82, 0xFF, 0xFF});
    }

    std::string running_name() {
        const auto p = board.running_profile();
        return p ? p->name : "unconfigured";
    }
    static Bytes image(const char* profile) {
        return ksim::make_firmware_image(*ksim::builtin_profile(profile));
    }

    ksim::Board board{0, *ksim::builtin_profile("default"), 1, 1e6};
    uint64_t a = 0;
    uint64_t b = 0;
    uint8_t pins = 0;
    uint8_t directions = 0x9B;
};

TEST_F(SimBoardConfiguration, ProgrammedFlashChangesTheFirmwareAndSurvivesAPowerCycle) {
    EXPECT_EQ(tdc_channels_register(), Bytes{4});
    EXPECT_EQ(running_name(), "default");

    take_fpga_off_flash();
    EXPECT_EQ(running_name(), "unconfigured");
    EXPECT_EQ(read_pins() & (kConfigDone | kNStatus), 0);
    hand_flash_back();
    EXPECT_EQ(running_name(), "default");  // the flash still holds the board's own image

    const Bytes rpd = image("no_tdc");
    program_flash(rpd);
    EXPECT_EQ(read_pins() & (kConfigDone | kNStatus), kConfigDone | kNStatus);
    EXPECT_EQ(running_name(), "no_tdc");
    EXPECT_EQ(board.running_profile()->firmware_id, "KSX_DAQ");
    EXPECT_FALSE(board.has_tdc());
    EXPECT_EQ(tdc_channels_register(), Bytes{0});
    // The USB identity stays the board's.
    EXPECT_EQ(std::string(board.devices()[0].record.description), "B-KSX-T-002-01 A");

    board.with_configuration([&](ksim::EpcsFlash& flash, auto&, auto&) {
        ASSERT_GE(flash.contents().size(), rpd.size());
        for (size_t i = 0; i < rpd.size(); ++i) {
            ASSERT_EQ(flash.contents()[i], ksim::reverse_bits(rpd[i])) << "at " << i;
        }
    });
    board.power_cycle();
    EXPECT_EQ(running_name(), "no_tdc");
    EXPECT_EQ(board.interface_b().state().open, false);  // the power loss ended the sessions
}

TEST_F(SimBoardConfiguration, DirectLoadRunsUntilThePowerCycle) {
    load_direct(image("old_firmware"));
    EXPECT_EQ(running_name(), "old_firmware");
    EXPECT_EQ(board.running_profile()->git_version, "3c1d9a07");
    board.with_configuration([](auto&, const ksim::Fpga& fpga, auto&) {
        EXPECT_EQ(fpga.source(), ksim::Fpga::Source::kDirect);
    });
    EXPECT_EQ(tdc_channels_register(), Bytes{4});

    board.power_cycle();
    EXPECT_EQ(running_name(), "default");
    board.with_configuration([](auto&, const ksim::Fpga& fpga, auto&) {
        EXPECT_EQ(fpga.source(), ksim::Fpga::Source::kFlash);
    });
}

TEST_F(SimBoardConfiguration, InvalidImageLeavesTheFpgaUnconfiguredUntilAValidOne) {
    Bytes bad = image("no_tdc");
    bad[20] ^= 0x01;  // inside the profile text: the CRC no longer matches
    load_direct(bad);
    EXPECT_EQ(running_name(), "unconfigured");
    EXPECT_TRUE(tdc_channels_register().empty());
    EXPECT_EQ(read_pins() & (kConfigDone | kNStatus), 0);
    EXPECT_THROW(board.with_models([](auto&, auto&, auto&) { return 0; }), ksim::FpgaUnconfigured);
    // Edges without new bytes change nothing.
    write_b({0x82, 0x00, 0xFF, 0x82, 0xFF, 0xFF});
    EXPECT_EQ(running_name(), "unconfigured");

    Bytes short_image = image("no_tdc");
    short_image.resize(100);
    load_direct(short_image);
    EXPECT_EQ(running_name(), "unconfigured");

    load_direct(image("no_tdc"));
    EXPECT_EQ(running_name(), "no_tdc");
    EXPECT_EQ(tdc_channels_register(), Bytes{0});
}

TEST_F(SimBoardConfiguration, PageThatFailsToProgramBreaksTheImage) {
    board.with_configuration([](ksim::EpcsFlash& flash, auto&, auto&) {
        flash.set_fault(ksim::EpcsFlash::Fault{ksim::EpcsFlash::Fault::kPage, 1});
    });
    program_flash(image("no_tdc"));
    EXPECT_EQ(running_name(), "unconfigured");
    EXPECT_TRUE(tdc_channels_register().empty());
    board.power_cycle();  // the flash keeps the broken image
    EXPECT_EQ(running_name(), "unconfigured");
}

}  // namespace
