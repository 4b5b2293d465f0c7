// The FPGA application of the ASIC test board: user registers 1-6 (injection, duty-cycle
// window, MISC, counter, trigger delay, multiplexers), the duty-cycle meter (user fast command
// 2, reporting in registers 21 and 22 once its window has passed in emulated time at 100 cycles
// per µs) and the pulse counter's count windows of 2^20 cycles. Behind them a discriminator
// model gives each channel a threshold transition with noise, repeatable for a given seed.
#pragma once

#include <array>
#include <cstdint>
#include <random>

#include "asic/asic_model.h"
#include "clock/emulated_clock.h"
#include "core/user_application.h"

namespace ksim {

class AsicApplication : public UserApplication {
  public:
    static constexpr uint8_t kInjection = 1;
    static constexpr uint8_t kWindow = 2;
    static constexpr uint8_t kMisc = 3;
    static constexpr uint8_t kCounter = 4;
    static constexpr uint8_t kTriggerDelay = 5;
    static constexpr uint8_t kMux4to1 = 6;
    static constexpr uint8_t kMeasureLow = 21;
    static constexpr uint8_t kMeasureHigh = 22;
    static constexpr uint8_t kMeasureCommand = 2;
    static constexpr uint16_t kMeasureDone = 1u << 15;
    static constexpr uint16_t kCountWindowDone = 1u << 14;
    static constexpr double kCyclesPerUs = 100.0;
    static constexpr double kCountWindowUs = 10485.76;  // 2^20 cycles

    AsicApplication(AsicModel& asic, uint64_t seed, const EmulatedClock& clock);

    void written(uint8_t addr, Registers& regs) override;
    uint16_t read(uint8_t addr, Registers& regs) override;
    void fast_command(uint8_t code, Registers& regs) override;
    void reset(Registers& regs) override;

    // Fraction of time the discriminator the meter observes is high, without noise: the
    // trigger source (MISC bits 6-7) picks the time (3), trigger (2) or cluster (0) comparators;
    // the channels' outputs are OR-ed.
    double discriminator_duty(const Registers& regs) const;
    // Transition of a channel's time (trigger = false) or trigger comparator, in fine LSB, at
    // the current coarse setting.
    double transition(int ch, bool trigger) const;

  private:
    void refresh(Registers& regs);
    double noisy(double duty);
    uint16_t window_count(const Registers& regs);

    AsicModel& asic_;
    const EmulatedClock& clock_;
    std::mt19937_64 rng_;
    std::array<double, 16> time_base_{};
    std::array<double, 16> trigger_base_{};
    std::array<double, 16> sigma_{};
    double cluster_base_ = 0;

    bool measuring_ = false;
    EmulatedClock::time_point measure_end_{};
    uint32_t measured_count_ = 0;
    EmulatedClock::time_point epoch_;
    uint64_t windows_seen_ = 0;
};

}  // namespace ksim
