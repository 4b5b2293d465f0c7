// Photon count rates: how many of the counter's hardware windows a capture time takes, the rate
// they give, and the results file's header and rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace count_rates {

constexpr int channels = 16;
constexpr int thresholds = 64;  // fine threshold values 0 ... 63
constexpr int max_fine = thresholds - 1;
// One hardware count window: 2^20 cycles of the 100 MHz clock.
constexpr double window_ms = 10.48576;

// The whole windows that cover `ms` (at least one for any positive time, none for 0 or less).
uint64_t windows_for(double ms);
// Pulses per second from `counts` over `windows` whole windows.
double rate(uint64_t counts, uint64_t windows);

std::string header(double milliseconds);

using RateTable = std::array<std::array<double, thresholds>, channels>;

// One coarse step's measurements: row i holds every enabled channel's rate at its start + i.
struct Step {
    unsigned coarse = 0;
    std::array<bool, channels> channel_on{};
    std::array<uint16_t, channels> starts{};
    const RateTable* table = nullptr;
};

struct Row {
    std::string low_channels;   // the console text of channels 0-7
    std::string high_channels;  // and of channels 8-15
    std::string line;           // the results file line, with its line feed
};

Row row(const Step& step, unsigned i);

}  // namespace count_rates
