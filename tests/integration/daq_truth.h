// Ground truth of the emulated DAQ for the acquisition tests, regenerated from the emulator's
// seed with its generator: the values each user writer produces and the byte stream that
// carries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../sim/core/daq_generator.h"

// The emulator's board i draws its values from seed + i; the test daemons run with seed 1.
constexpr uint64_t kBoard0Seed = 1;

// Writer w's k-th value in a stream of `writers` writers of `bits` user bits each.
inline uint64_t truth_value(unsigned w, uint64_t k, size_t writers = 2, uint8_t bits = 40) {
    return ksim::daq_value(kBoard0Seed, w, ksim::daq_frame_layout(writers, bits), k);
}

// The first `size` bytes the board streams after its DAQ is enabled with checkpoint parameter
// n: the junk byte, then frames of two 40-bit writers in turn, 0xAA after every 16 n frames.
inline std::string truth_stream(size_t size, int n) {
    const auto layout = ksim::daq_frame_layout(2, 40);
    std::string out(1, static_cast<char>(ksim::daq_junk_byte(kBoard0Seed)));
    for (uint64_t f = 0; out.size() < size; ++f) {
        const auto w = static_cast<unsigned>(f % 2);
        uint8_t frame[8];
        const size_t len = ksim::daq_pack_frame(layout, w, truth_value(w, f / 2), frame);
        out.append(reinterpret_cast<const char*>(frame), len);
        if ((f + 1) % (16u * static_cast<unsigned>(n)) == 0) out.push_back(static_cast<char>(0xAA));
    }
    out.resize(size);
    return out;
}
