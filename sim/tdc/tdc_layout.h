// The TDC's geometry as the capability registers declare it (channels, implementation, field
// widths) and the raw 64-bit event word it sends per pulse: from the least significant bit up
// FINE_WIDTH (fb bits), COARSE_WIDTH (cw), FINE_TIME (fb), COARSE_TIME (ct).
#pragma once

#include <cstdint>

#include "profile/profile.h"

namespace ksim {

struct TdcLayout {
    uint8_t channels = 0;
    bool liberal = true;  // register 6 bit 7 clear
    uint8_t coarse_time_bits = 0;
    uint8_t coarse_width_bits = 0;
    uint8_t fine_bits = 0;

    static TdcLayout from_profile(const BoardProfile& profile);
    unsigned frame_bits() const { return coarse_width_bits + 2u * fine_bits + coarse_time_bits; }
    // The fine codes the implementation has: 256 for Liberal, 64 for Conservative.
    unsigned codes() const { return liberal ? 256 : 64; }
};

struct TdcFields {
    uint64_t fine_width = 0;
    uint64_t coarse_width = 0;
    uint64_t fine_time = 0;
    uint64_t coarse_time = 0;
};

// Each field keeps its low bits; what lies at bit 64 or above is cut off.
uint64_t pack_tdc_word(const TdcLayout& layout, const TdcFields& fields);
// The inverse, for tests and the control interface.
TdcFields unpack_tdc_word(const TdcLayout& layout, uint64_t word);

}  // namespace ksim
