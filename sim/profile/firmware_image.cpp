/*
 * Writes and checks the fixed-size firmware images. make_firmware_image lays down magic, version,
 * length, the profile text and a CRC over all of them, then pads with 0xFF. read_firmware_image
 * checks the same fields in the same order, stopping at the first failure with a message, then
 * parses the text back into a profile. The CRC is the table-driven reflected CRC-32.
 */
#include "profile/firmware_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace ksim {

namespace {

constexpr char kMagic[8] = {'K', 'S', 'X', 'F', 'W', 'I', 'M', 'G'};
// The header is 8 + 2 + 4 = 14 bytes, leaving 65536 - 14 - 4 = 65518 bytes for text.
constexpr size_t kHeaderBytes = sizeof kMagic + 2 + 4;
constexpr size_t kCrcBytes = 4;
constexpr size_t kMaxTextBytes = kImageBytes - kHeaderBytes - kCrcBytes;

// Least-significant byte first; with bytes = 2, only the low 16 bits are written.
void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t get_le(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    // Walks from the last byte down, so the first byte lands lowest: 01 00 reads as 1.
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes) {
    // The table is built once, on the first call.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The initial value and the final XOR are both all ones.
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> make_firmware_image(const BoardProfile& profile) {
    const std::string text = profile_text(profile);
    if (text.size() > kMaxTextBytes) {
        throw std::runtime_error("the profile takes " + std::to_string(text.size()) +
                                 " bytes, more than a firmware image holds (" +
                                 std::to_string(kMaxTextBytes) + ")");
    }
    std::vector<uint8_t> image(std::begin(kMagic), std::end(kMagic));
    put_le(image, kImageVersion, 2);
    put_le(image, static_cast<uint32_t>(text.size()), 4);
    image.insert(image.end(), text.begin(), text.end());
    // The CRC covers the header and text only; the 0xFF padding added next lies outside it.
    put_le(image, crc32(image), 4);
    // The text never exceeds kMaxTextBytes, so this only grows the image, to exactly kImageBytes.
    image.resize(kImageBytes, 0xFF);
    return image;
}

ImageCheck read_firmware_image(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderBytes ||
        !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        return {std::nullopt, "no firmware image (bad magic)"};
    }
    const uint32_t version = get_le(bytes.subspan(sizeof kMagic, 2));
    if (version != kImageVersion) {
        return {std::nullopt, "firmware image format " + std::to_string(version) + " is unknown"};
    }
    const uint32_t length = get_le(bytes.subspan(sizeof kMagic + 2, 4));
    // A length no image could hold is rejected before it is compared with the bytes given.
    if (length > kMaxTextBytes || bytes.size() < kHeaderBytes + length + kCrcBytes) {
        return {std::nullopt, "firmware image truncated"};
    }
    const auto covered = bytes.first(kHeaderBytes + length);
    if (get_le(bytes.subspan(covered.size(), kCrcBytes)) != crc32(covered)) {
        return {std::nullopt, "firmware image CRC mismatch"};
    }
    const auto text = bytes.subspan(kHeaderBytes, length);
    // A parse error is returned as the problem text instead of propagating.
    try {
        return {parse_profile_text(std::string(text.begin(), text.end()), "firmware image"), ""};
    } catch (const std::runtime_error& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace ksim
