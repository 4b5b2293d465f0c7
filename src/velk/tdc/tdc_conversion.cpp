#include <easylogging++.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "velk/tdc/velk_tdc.h"

namespace {

// Doubles from 2^63 up still convert as unsigned values; negative ones (not produced by valid
// tables) saturate at 0 rather than being undefined.
uint64_t truncate_to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// The number of decimal digits of v: an estimate from its bit width, corrected by one power.
unsigned decimal_digits(uint64_t v) {
    static constexpr std::array<uint64_t, 20> powers = [] {
        std::array<uint64_t, 20> p{};
        p[0] = 1;
        for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
        return p;
    }();
    // v | 1 has the digits of v (no power of ten above 1 is odd), and 0 gets its one digit.
    const uint64_t odd = v | 1;
    const auto estimate = static_cast<unsigned>(std::bit_width(odd) * 1233) >> 12;
    return estimate - (odd < powers[estimate] ? 1 : 0) + 1;
}

}  // namespace

bool VelkTDC::accepts(int channel, uint64_t fine_time, uint64_t fine_width) const {
    return channel >= 0 && static_cast<size_t>(channel) < overflow_offset.size() &&
           static_cast<size_t>(2 * channel + 1) < cal_tables.size() && fine_time < fine_codes &&
           fine_width < fine_codes;
}

bool VelkTDC::convert(int channel, uint16_t fine_width, uint64_t coarse_width, uint16_t fine_time,
                      uint64_t coarse_time, uint64_t& timestamp_ps, uint64_t& width_ps) {
    const auto c = static_cast<size_t>(channel);
    const uint64_t rise = truncate_to_u64(cal_tables[2 * c][fine_time]);
    const uint64_t fall = truncate_to_u64(cal_tables[2 * c + 1][fine_width]);
    const double period = coarse_period_ps;
    const uint64_t ts0 = truncate_to_u64(static_cast<double>(coarse_time) * period) + rise;
    width_ps = truncate_to_u64(static_cast<double>(coarse_width) * period) + fall - rise;
    // Half the counter's range: a larger drop from the channel's previous value is a wrap. A
    // calibration file may claim a counter wider than the 64-bit word, which never wraps.
    const unsigned bits = coarse_ts_bits;
    const uint64_t half_range = bits == 0 || bits > 64 ? 0 : uint64_t{1} << (bits - 1);
    const bool wrapped = bits <= 64 && prev_coarse[c] > coarse_time + half_range;
    if (wrapped) overflow_offset[c] += overflow_increment;
    prev_coarse[c] = coarse_time;
    timestamp_ps = truncate_to_u64(std::round(overflow_offset[c]) + static_cast<double>(ts0));
    return wrapped;
}

void VelkTDC::convert_raw_data(int channel, uint16_t fine_width, uint64_t coarse_width,
                               uint16_t fine_time, uint64_t coarse_time, uint64_t& timestamp_ps,
                               uint64_t& width_ps) {
    if (convert(channel, fine_width, coarse_width, fine_time, coarse_time, timestamp_ps, width_ps))
        LOG(WARNING) << "Overflow!";
}

char* VelkTDC::put_calibrated_tail(char* out, uint64_t timestamp_ps, uint64_t width_ps) {
    // The digits go straight to their place: formatting elsewhere and copying them over stalls
    // on the bytes just stored.
    constexpr size_t timestamp_field = 15;
    const unsigned n = decimal_digits(timestamp_ps);
    std::memset(out, ' ', timestamp_field);
    if (n < timestamp_field) out += timestamp_field - n;
    out = std::to_chars(out, out + n, timestamp_ps).ptr;
    *out++ = '\t';
    out = std::to_chars(out, out + 21, static_cast<int64_t>(width_ps)).ptr;
    *out++ = '\n';
    return out;
}

void VelkTDC::append_calibrated_line(std::string& text, std::string_view event,
                                     std::string_view channel, uint64_t timestamp_ps,
                                     uint64_t width_ps) {
    text.append(event).append(1, '\t').append(channel).append(1, '\t');
    char tail[calibrated_tail_room];
    text.append(tail, put_calibrated_tail(tail, timestamp_ps, width_ps));
}
