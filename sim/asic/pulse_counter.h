// The FPGA's pulse counter: it counts in consecutive windows of 2^20 cycles of its 100 MHz
// clock from its start and keeps the count of the last completed window, saturated at 0xFFFF.
// The rate of pulses is piecewise constant; the owner reports the time of every change, so a
// window that spans changes counts the integral of the rate over it exactly.
#pragma once

#include <cstdint>
#include <random>

namespace ksim {

class PulseCounter {
  public:
    static constexpr int64_t kWindowNs = (int64_t{1} << 20) * 10;
    static constexpr uint16_t kMaxCount = 0xFFFF;

    explicit PulseCounter(uint64_t seed) : rng_(seed) {}

    // Windows start again at `now_ns`, with nothing counted.
    void restart(int64_t now_ns);
    // Counts up to `now_ns` at `rate_hz`, the rate since the previous call; the owner calls it
    // before every change of the rate. Time that goes backwards counts nothing.
    void advance(int64_t now_ns, double rate_hz);

    // Windows completed since the start.
    uint64_t windows() const { return windows_; }
    // The count of the last completed window (0 before the first).
    uint16_t last_count() const { return last_count_; }

  private:
    uint16_t draw(double mean);

    std::mt19937_64 rng_;
    int64_t start_ns_ = 0;
    int64_t last_ns_ = 0;
    double expected_ = 0;  // pulses expected in the open window so far
    uint64_t windows_ = 0;
    uint16_t last_count_ = 0;
};

}  // namespace ksim
