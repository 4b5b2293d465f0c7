// Firmware images: every built-in profile and a profile that changes every key come back whole
// (name included) from an image, the image's layout, and the images that are not valid.
#include "profile/firmware_image.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

// Gives every key a value, including edge cases: an empty date, a jitter of 1/3 with no short
// decimal form, and an empty channel list. A round trip that drops, trims or rounds any key then
// fails the exact comparison.
ksim::BoardProfile every_key_changed() {
    ksim::BoardProfile p;
    p.name = "lab board 7";
    p.serial = "QA0042";
    p.board_id = "B-KSX-T-007-02";
    p.firmware_id = "KSX_TDC_X";
    p.build = "b200";
    // An empty value must come back empty rather than be dropped from the text.
    p.date = "";
    p.git_version = "0123abcd";
    p.device_name = "EP3C10";
    p.list_b_first = true;
    p.extra_ftdi = true;
    p.flash = "EPCS64";
    p.i2c_masters = 1;
    p.jtag_masters = 2;
    p.spi_masters = 3;
    p.daq_writers = 3;
    p.writer_bits = {8, 16, 32};
    p.daq_frame_rate = 12345;
    p.time_scale = 0.1;
    p.ref_clk_mhz = 50;
    p.tdc_channels = 8;
    p.tdc_reg6 = 0x9A;
    p.tdc_reg7 = 0x86;
    p.daq_max_rate = 7;
    p.tdc_min_pwidth = 3;
    p.tdc_hit_rate = 1000;
    p.hit_log_capacity = 99;
    p.spi_word_bytes = 4;
    p.coincidence_rate = 500;
    // The text in the image must hold enough digits for the double to read back bit for bit,
    // because EXPECT_EQ compares exactly.
    p.coincidence_jitter_ps = 1.0 / 3;
    p.coincidence_window_ns = 2.75;
    // An empty list, which must stay distinct from an unset list after the round trip.
    p.coincidence_channels = std::vector<uint8_t>{};
    return p;
}

TEST(SimFirmwareImage, ProfilesComeBackWhole) {
    std::vector<ksim::BoardProfile> profiles{every_key_changed()};
    for (const std::string& name : ksim::builtin_profile_names()) {
        profiles.push_back(*ksim::builtin_profile(name));
    }
    // Index 0 holds the empty list, so the first built-in profile gets a listed one to cover that
    // case too. This needs at least one built-in profile name.
    profiles[1].coincidence_channels = std::vector<uint8_t>{0, 3};
    for (const ksim::BoardProfile& p : profiles) {
        const Bytes image = ksim::make_firmware_image(p);
        // Every image has the fixed size kImageBytes, whatever the length of its text.
        ASSERT_EQ(image.size(), ksim::kImageBytes);
        const ksim::ImageCheck check = ksim::read_firmware_image(image);
        ASSERT_TRUE(check.profile) << p.name << ": " << check.problem;
        // On a mismatch, prints the profile that came back as text, so the differing key shows.
        EXPECT_EQ(*check.profile, p) << ksim::profile_text(*check.profile);
    }
}

TEST(SimFirmwareImage, LayoutIsMagicVersionTextCrcAndPadding) {
    const ksim::BoardProfile p = *ksim::builtin_profile("default");
    const Bytes image = ksim::make_firmware_image(p);
    const std::string text = ksim::profile_text(p);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "KSXFWIMG");
    EXPECT_EQ(image[8], 1);
    EXPECT_EQ(image[9], 0);
    // The length is four little-endian bytes at offsets 10 to 13. Widening byte 13 to size_t
    // before the 24-bit shift keeps a byte of 0x80 or more from overflowing the int that uint8_t
    // promotes to.
    const size_t length = image[10] | image[11] << 8 | image[12] << 16 | size_t{image[13]} << 24;
    ASSERT_EQ(length, text.size());
    EXPECT_EQ(std::string(image.begin() + 14, image.begin() + 14 + static_cast<long>(length)),
              text);
    const size_t end = 14 + length;
    const uint32_t crc =
        image[end] | image[end + 1] << 8 | image[end + 2] << 16 | uint32_t{image[end + 3]} << 24;
    // The CRC covers every byte before it (magic, version, length and text) and is stored
    // little-endian.
    EXPECT_EQ(crc, ksim::crc32(std::span(image).first(end)));
    // Everything after the CRC up to kImageBytes is 0xFF padding.
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<long>(end) + 4, image.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    const std::string check = "123456789";  // the CRC-32 check value
    EXPECT_EQ(ksim::crc32(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
              0xCBF43926u);
}

TEST(SimFirmwareImage, BrokenImagesAreRefusedWithTheirReason) {
    const Bytes good = ksim::make_firmware_image(*ksim::builtin_profile("no_tdc"));
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        const char* problem;
    };
    // Each case changes one byte of a good image. Setting byte 13 to 0x7F makes the length at
    // least 0x7F000000, far past the image's end. Byte 30 lies 16 bytes into the text, so the
    // stored CRC no longer matches.
    const Case cases[] = {
        {"magic", 0, 'k', "bad magic"},
        {"version", 8, 2, "format 2"},
        {"length", 13, 0x7F, "truncated"},
        {"text", 30, 'X', "CRC"},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        bad[c.at] = c.value;
        const ksim::ImageCheck check = ksim::read_firmware_image(bad);
        EXPECT_FALSE(check.profile) << c.what;
        // The problem only needs to contain the fragment, so wording around it may change.
        EXPECT_NE(check.problem.find(c.problem), std::string::npos)
            << c.what << ": " << check.problem;
    }
    EXPECT_FALSE(ksim::read_firmware_image(std::span(good).first(100)).profile);
    // An image made only of padding bytes has no magic.
    EXPECT_FALSE(ksim::read_firmware_image(Bytes(ksim::kImageBytes, 0xFF)).profile);

    // A valid CRC over a profile that does not load.
    Bytes text_bad(good.begin(), good.begin() + 14);
    // The key is known but its value is not, so this text fails only when the profile is loaded.
    const std::string text = "flash = EPCS2\n";
    // The text is 14 bytes, so the whole length fits in byte 10 and the upper three bytes are
    // zero.
    text_bad[10] = static_cast<uint8_t>(text.size());
    text_bad[11] = text_bad[12] = text_bad[13] = 0;
    text_bad.insert(text_bad.end(), text.begin(), text.end());
    // The CRC is computed over header and text as the layout test shows, so the CRC check passes.
    // No padding is appended, and the expected problem shows the reader still gets as far as
    // loading the text.
    const uint32_t crc = ksim::crc32(text_bad);
    for (int i = 0; i < 4; ++i) text_bad.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    const ksim::ImageCheck check = ksim::read_firmware_image(text_bad);
    EXPECT_FALSE(check.profile);
    EXPECT_NE(check.problem.find("unknown flash 'EPCS2'"), std::string::npos) << check.problem;
}

// Values the text format cannot carry back are refused. An embedded newline would read back as a
// second key (flash = EPCS1), and a leading space would be trimmed away on reading.
TEST(SimFirmwareImage, ProfileThatCannotTravelIsRefused) {
    ksim::BoardProfile p = *ksim::builtin_profile("default");
    p.build = "b1\nflash = EPCS1";
    EXPECT_THROW(ksim::make_firmware_image(p), std::runtime_error);
    p.build = " b1";
    EXPECT_THROW(ksim::make_firmware_image(p), std::runtime_error);
}

}  // namespace
