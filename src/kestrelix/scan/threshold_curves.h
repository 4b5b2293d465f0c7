// The duty-cycle curves of a threshold scan and what is read from them: the transition of a
// curve and the results file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace threshold_curves {

constexpr int points = 64;  // fine threshold values 0 ... 63
constexpr int max_fine = points - 1;
constexpr int channels = 16;
// Curves 0-15: IthCh[ch], 16-31: ITRGthCh[ch], 32: ICTth.
constexpr int count = 2 * channels + 1;
constexpr int trigger_first = channels;
constexpr int cluster = 2 * channels;
// A disabled channel's curve holds this value at every point.
constexpr double disabled = -1;

using Curve = std::array<double, points>;
using Curves = std::array<Curve, count>;

// The threshold where the curve switches: the last point closer to one half than both its
// neighbours, or the last clean step from exactly 0 to exactly 1; 0 when there is none.
uint16_t transition(const Curve& curve);

struct ScanResult {
    uint64_t n_samples = 0;
    uint16_t time_coarse = 0;
    uint16_t trigger_coarse = 0;
    std::array<bool, channels> channel_on{};
    std::array<uint16_t, channels> time_transitions{};
    std::array<uint16_t, channels> trigger_transitions{};
    uint16_t cluster_transition = 0;
    Curves curves{};
};

// The results file: 4 header lines and one row per threshold value.
std::string results_text(const ScanResult& result);

}  // namespace threshold_curves
