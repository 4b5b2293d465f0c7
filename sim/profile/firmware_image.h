// The emulator's firmware images: what a bitstream is to a real board. An image carries the
// profile of the firmware it stands for, as profile file text:
//   bytes 0-7   magic "KSXFWIMG"
//   bytes 8-9   format version, little-endian (1)
//   bytes 10-13 length L of the profile text, little-endian
//   bytes 14..  the profile text (L bytes)
//   then        CRC-32 (IEEE, as zlib computes it) of every byte before it, little-endian
//   then        0xFF up to kImageBytes
// The same bytes serve as raw bitstream (.rbf) and as flash programming data (.rpd).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "profile/profile.h"

namespace ksim {

constexpr size_t kImageBytes = 65536;
constexpr uint16_t kImageVersion = 1;

// Throws std::runtime_error when the profile cannot be written or does not fit.
std::vector<uint8_t> make_firmware_image(const BoardProfile& profile);

struct ImageCheck {
    std::optional<BoardProfile> profile;  // set when the image is valid
    std::string problem;                  // why it is not
};
// Reads an image from the first bytes of `bytes` (more may follow).
ImageCheck read_firmware_image(std::span<const uint8_t> bytes);

uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace ksim
