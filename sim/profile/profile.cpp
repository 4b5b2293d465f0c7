/*
 * Defines the built-in board profiles as functions that start from the default (or from another
 * built-in) and change a few fields. All of them are listed in one table, which both lookup and
 * the name list walk in order. resolve_profile turns a --profile argument into a loaded file or a
 * built-in, and otherwise throws with the known names.
 */
#include "profile/profile.h"

#include <stdexcept>

namespace ksim {

namespace {

BoardProfile make_default() {
    BoardProfile p;
    p.name = "default";
    return p;
}

BoardProfile make_old_firmware() {
    BoardProfile p = make_default();
    p.name = "old_firmware";
    p.date = "2017/06/12 16:40:11";
    p.git_version = "3c1d9a07";
    return p;
}

// Zeroing the channel count and both TDC registers describes a board without a TDC.
BoardProfile make_no_tdc() {
    BoardProfile p = make_default();
    p.name = "no_tdc";
    p.firmware_id = "KSX_DAQ";
    p.tdc_channels = 0;
    p.tdc_reg6 = 0;
    p.tdc_reg7 = 0;
    return p;
}

// The default board with the Conservative TDC implementation (64 fine codes in 6 bits).
BoardProfile make_tdc_conservative() {
    BoardProfile p = make_default();
    p.name = "tdc_conservative";
    p.tdc_reg6 = 0x9A;  // bit 7 set: conservative TDC; 26 coarse timestamp bits
    p.tdc_reg7 = 0x86;  // 8 coarse width bits, 6 fine bits
    return p;
}

BoardProfile make_b_before_a() {
    BoardProfile p = make_default();
    p.name = "b_before_a";
    p.list_b_first = true;
    return p;
}

BoardProfile make_extra_ftdi() {
    BoardProfile p = make_default();
    p.name = "extra_ftdi";
    p.extra_ftdi = true;
    return p;
}

// Two 40-bit user writers and no TDC channel, streaming as fast as the link carries: the board
// behind `acquire -w 40 40`.
BoardProfile make_daq40() {
    // Built from no_tdc, so its firmware ID and zeroed TDC fields carry over. Both rates at 0 mean
    // "as fast as the link takes".
    BoardProfile p = make_no_tdc();
    p.name = "daq40";
    p.daq_writers = 2;
    p.writer_bits = {40, 40};
    p.daq_max_rate = 0;
    p.daq_frame_rate = 0;
    return p;
}

struct Builtin {
    const char* name;
    BoardProfile (*make)();
};

// Each lookup calls `make`, so every caller gets a fresh profile; the table order is the order
// builtin_profile_names reports.
constexpr Builtin kBuiltins[] = {
    {"default", make_default},
    {"old_firmware", make_old_firmware},
    {"no_tdc", make_no_tdc},
    {"b_before_a", make_b_before_a},
    {"extra_ftdi", make_extra_ftdi},
    {"daq40", make_daq40},
    {"tdc_conservative", make_tdc_conservative},
};

}  // namespace

std::vector<std::string> builtin_profile_names() {
    std::vector<std::string> names;
    for (const Builtin& b : kBuiltins) names.emplace_back(b.name);
    return names;
}

std::optional<BoardProfile> builtin_profile(const std::string& name) {
    for (const Builtin& b : kBuiltins) {
        if (name == b.name) return b.make();
    }
    return std::nullopt;
}

// "boards/x" and "a.profile" name files, and so does ".profile" itself, since the size test allows
// equality; "daq40" does not.
bool names_profile_file(const std::string& arg) {
    const std::string suffix = ".profile";
    return arg.find('/') != std::string::npos ||
           (arg.size() >= suffix.size() && arg.ends_with(suffix));
}

BoardProfile resolve_profile(const std::string& arg) {
    // The file test comes first, so "default.profile" loads a file rather than the built-in named
    // default.
    if (names_profile_file(arg)) return load_profile_file(arg);
    if (auto p = builtin_profile(arg)) return *p;
    std::string known;
    for (const std::string& n : builtin_profile_names()) known += (known.empty() ? "" : ", ") + n;
    throw std::runtime_error("unknown profile '" + arg + "' (built-in profiles: " + known +
                             "; a file path contains '/' or ends in .profile)");
}

}  // namespace ksim
