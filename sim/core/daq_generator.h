// Ground truth of the emulated DAQ: the values of the user writers and how a frame is packed.
// Header-only and free of the emulator's other code, so that tests can regenerate exactly what
// the emulated board streams from its seed.
//
// Value k of writer w is drawn from a hash of (seed, w, k). Drawings whose packed frame would
// contain the checkpoint byte 0xAA are drawn again: the emulated writers never put 0xAA inside a
// frame, so a receiver that resynchronises on 0xAA always lands on a real checkpoint, and a
// test can demand that no delivered value is ever wrong.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ksim {

constexpr uint8_t kDaqCheckpointByte = 0xAA;

// Frame layout of one writer in a stream of `writers` writers.
struct DaqFrameLayout {
    uint8_t header_bits;  // ceil(log2 writers)
    uint8_t user_bits;
    uint8_t bytes;  // ceil((header_bits + user_bits) / 8)
};

inline uint8_t daq_header_bits(size_t writers) {
    return static_cast<uint8_t>(std::ceil(std::log2(static_cast<double>(writers))));
}

inline DaqFrameLayout daq_frame_layout(size_t writers, uint8_t user_bits) {
    const uint8_t h = daq_header_bits(writers);
    return {h, user_bits, static_cast<uint8_t>((h + user_bits + 7) / 8)};
}

inline uint64_t daq_mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Packs writer's value into out[0 .. layout.bytes), most significant bit first: writer id in the
// top header bits, then the value, then zero padding. Returns the byte count.
inline size_t daq_pack_frame(const DaqFrameLayout& layout, unsigned writer, uint64_t value,
                             uint8_t* out) {
    const unsigned total = layout.header_bits + layout.user_bits;
    const unsigned pad = 8u * layout.bytes - total;
    // The header sits above the value; with 64 total bits the shift by 64 must not happen.
    uint64_t frame =
        layout.user_bits == 64 ? value : value & ((uint64_t{1} << layout.user_bits) - 1);
    if (layout.header_bits > 0) frame |= uint64_t{writer} << layout.user_bits;
    frame <<= pad;
    for (unsigned i = 0; i < layout.bytes; ++i)
        out[i] = static_cast<uint8_t>(frame >> (8 * (layout.bytes - 1 - i)));
    return layout.bytes;
}

inline bool daq_frame_has_checkpoint_byte(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == kDaqCheckpointByte) return true;
    }
    return false;
}

// The byte the stream starts with after the DAQ is enabled; it belongs to no frame.
inline uint8_t daq_junk_byte(uint64_t seed) {
    return static_cast<uint8_t>(daq_mix(seed ^ 0x4A554E4Bull));
}

// Value k of writer `writer`, packed into out[0 .. layout.bytes); `layout` is that writer's
// frame layout. Returns the value. A writer whose id alone packs to 0xAA cannot avoid it; after
// a bounded number of drawings the last one stands.
inline uint64_t daq_draw_frame(uint64_t seed, unsigned writer, const DaqFrameLayout& layout,
                               uint64_t k, uint8_t* out) {
    const uint64_t mask =
        layout.user_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << layout.user_bits) - 1;
    uint64_t state = daq_mix(seed ^ daq_mix(uint64_t{writer} << 48 ^ k));
    for (int attempt = 1;; ++attempt) {
        const uint64_t value = state & mask;
        const size_t n = daq_pack_frame(layout, writer, value, out);
        if (attempt == 64 || !daq_frame_has_checkpoint_byte(out, n)) return value;
        state = daq_mix(state);
    }
}

// Value k of writer `writer`; `layout` is that writer's frame layout.
inline uint64_t daq_value(uint64_t seed, unsigned writer, const DaqFrameLayout& layout,
                          uint64_t k) {
    uint8_t frame[8];
    return daq_draw_frame(seed, writer, layout, k, frame);
}

}  // namespace ksim
