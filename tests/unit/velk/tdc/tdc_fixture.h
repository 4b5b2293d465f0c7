// A TDC firmware on the register model of the core: its description strings and the capability
// registers that give the TDC's geometry, and helpers to build raw event words.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velk_board_fixture.h"

struct TdcGeometry {
    unsigned fine_bits, coarse_width_bits, coarse_ts_bits;
};

// Loads a TDC firmware with this geometry, `channels` TDC channels and the given user writers
// (their frame bits), with one SPI master; the register bases follow from that.
inline void load_tdc_firmware(FakeCore& core, TdcGeometry g, BYTE channels,
                              const std::vector<BYTE>& user_writers = {}) {
    core.strings = {"KSX TDC DAQ", "b7", "2019/05/02 09:00", "g77aa", "EP3C5"};
    core.internal[1] = 0;
    core.internal[2] = 0;
    core.internal[3] = 1;
    core.internal[4] = static_cast<BYTE>(user_writers.size());
    core.internal[5] = channels;
    core.internal[6] = static_cast<BYTE>(g.coarse_ts_bits);  // bit 7 clear: liberal
    core.internal[7] = static_cast<BYTE>(g.coarse_width_bits << 4 | g.fine_bits);
    const unsigned user_bits_reg = 14 + channels / 4 + 1;
    for (size_t i = 0; i < user_writers.size(); ++i)
        core.internal[user_bits_reg + i] = user_writers[i];
}

// The raw word of one pulse.
inline uint64_t raw_word(TdcGeometry g, uint64_t coarse_time, uint64_t fine_time,
                         uint64_t coarse_width, uint64_t fine_width) {
    const unsigned fb = g.fine_bits, cw = g.coarse_width_bits;
    return coarse_time << (2 * fb + cw) | fine_time << (fb + cw) | coarse_width << fb | fine_width;
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
