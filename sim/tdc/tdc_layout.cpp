/*
 * Reads the TDC's field widths from capability registers 6 and 7, then packs and unpacks the four
 * fields of the raw word, each field starting where the running sum of the widths below it ends.
 */
#include "tdc/tdc_layout.h"

namespace ksim {

namespace {

constexpr uint8_t kConservativeBit = 0x80;

// A width of 64 or more keeps the whole value, because shifting a 64-bit value by 64 is undefined.
uint64_t low_bits(uint64_t value, unsigned bits) {
    return bits >= 64 ? value : value & ((uint64_t{1} << bits) - 1);
}

// A field that would start at bit 64 or above drops out entirely, with the same guard against
// undefined shifts.
uint64_t shifted_up(uint64_t value, unsigned shift) { return shift >= 64 ? 0 : value << shift; }
uint64_t shifted_down(uint64_t value, unsigned shift) { return shift >= 64 ? 0 : value >> shift; }

}  // namespace

TdcLayout TdcLayout::from_profile(const BoardProfile& p) {
    TdcLayout l;
    l.channels = p.tdc_channels;
    l.liberal = (p.tdc_reg6 & kConservativeBit) == 0;
    l.coarse_time_bits = p.tdc_reg6 & 0x7F;
    // Register 7 holds cw in its high nibble and fb in its low one: 0x84 gives cw 8 and fb 4.
    l.coarse_width_bits = p.tdc_reg7 >> 4;
    l.fine_bits = p.tdc_reg7 & 0x0F;
    return l;
}

uint64_t pack_tdc_word(const TdcLayout& l, const TdcFields& f) {
    const unsigned fb = l.fine_bits;
    const unsigned cw = l.coarse_width_bits;
    return low_bits(f.fine_width, fb) | shifted_up(low_bits(f.coarse_width, cw), fb) |
           shifted_up(low_bits(f.fine_time, fb), fb + cw) |
           shifted_up(low_bits(f.coarse_time, l.coarse_time_bits), 2 * fb + cw);
}

TdcFields unpack_tdc_word(const TdcLayout& l, uint64_t word) {
    const unsigned fb = l.fine_bits;
    const unsigned cw = l.coarse_width_bits;
    TdcFields f;
    f.fine_width = low_bits(word, fb);
    f.coarse_width = low_bits(shifted_down(word, fb), cw);
    f.fine_time = low_bits(shifted_down(word, fb + cw), fb);
    f.coarse_time = low_bits(shifted_down(word, 2 * fb + cw), l.coarse_time_bits);
    return f;
}

}  // namespace ksim
