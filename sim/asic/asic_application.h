// The FPGA application of the ASIC test board: user registers 1-6 (injection, duty-cycle
// window, MISC, counter, trigger delay, multiplexers), the duty-cycle meter (user fast command
// 2, reporting in registers 21 and 22 once its window has passed in emulated time at 100 cycles
// per µs) and the pulse counter's count windows of 2^20 cycles. Behind them the discriminator
// model: the chip's discriminators and the SiPMs on its inputs, repeatable for a given seed.
#pragma once

#include <cstdint>
#include <random>

#include "asic/asic_model.h"
#include "asic/discriminator_model.h"
#include "asic/pulse_counter.h"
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
    ~AsicApplication() override;
    AsicApplication(const AsicApplication&) = delete;
    AsicApplication& operator=(const AsicApplication&) = delete;

    void written(uint8_t addr, Registers& regs) override;
    uint16_t read(uint8_t addr, Registers& regs) override;
    void fast_command(uint8_t code, Registers& regs) override;
    void reset(Registers& regs) override;

    // The truth of the board's discriminators and SiPMs.
    const DiscriminatorModel& discriminators() const { return model_; }
    // Makes a channel dead (no discriminator activity) or alive again, from now on.
    void set_dead(int ch, bool dead);

  private:
    int64_t now_ns() const { return clock_.now().time_since_epoch().count(); }
    // Counts up to now with the configuration that held since the last change.
    void settle();
    // Takes a MISC value the counter has not seen yet (written, or set behind the host's back).
    void follow_misc(const Registers& regs);
    void refresh(Registers& regs);

    AsicModel& asic_;
    const EmulatedClock& clock_;
    DiscriminatorModel model_;
    std::mt19937_64 rng_;
    PulseCounter counter_;
    uint16_t counter_misc_ = 0;
    uint64_t windows_reported_ = 0;

    bool measuring_ = false;
    EmulatedClock::time_point measure_end_{};
    uint32_t measured_count_ = 0;
};

}  // namespace ksim
