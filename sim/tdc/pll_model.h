// The PLL that clocks the TDC: it multiplies the active reference clock by M / N.
//
// Registers: 12 (bits 7-5 counter parameter, 4-1 counter type, 0 bit 8 of the data) and 13 (data
// bits 7-0) hold one counter parameter; internal fast command 1 copies it into the
// reconfiguration cache, 2 reconfigures the PLL from the cache, 3 and 4 step the output's phase
// by an eighth of its period up or down. Counter types: 0 the N counter, 1 the M counter;
// parameters: 0 high count, 1 low count, 4 bypass, 5 odd division. A counter divides by
// high + low, or by 1 when bypassed (odd division only shapes the duty cycle). Power-on: both
// counters bypassed (M = N = 1).
//
// Register 14: bit 0 the input clock switch (1 external), bit 1 enable, bit 2 clock-monitor
// output. The active clock follows the switch only when the switch changes while both clocks
// run. Status register 8: bit 0 internal clock not running, 1 external clock not running,
// 2 locked, 3 active clock external. The reference clock register (after the readout error
// counters) reports the active reference in MHz, 0 when it does not run.
//
// The internal reference is the profile's reference clock; the external one (60 MHz, from
// another board over the coincidence cable) is dead unless a fault brings it alive. The PLL
// locks kLockTime after it is enabled with a running active clock, a valid M / N and an output
// within kMinOutputMhz-kMaxOutputMhz (the VCO's range), and after every reconfiguration or
// clock switch; it never locks while the unlock fault is on.
#pragma once

#include <chrono>
#include <functional>

#include "clock/emulated_clock.h"
#include "core/core_extension.h"
#include "profile/profile.h"

namespace ksim {

class PllModel : public CoreExtension {
  public:
    static constexpr uint8_t kStatusRegister = 8;
    static constexpr uint8_t kParameterRegister = 12;
    static constexpr uint8_t kDataRegister = 13;
    static constexpr uint8_t kControlRegister = 14;
    static constexpr double kMinOutputMhz = 20.0;
    static constexpr double kMaxOutputMhz = 500.0;
    static constexpr double kExternalReferenceMhz = 60.0;
    static constexpr EmulatedClock::duration kLockTime = std::chrono::microseconds(50);

    enum Command : uint8_t { kWriteParameter = 1, kReconfigure = 2, kPhaseUp = 3, kPhaseDown = 4 };
    enum CounterType : uint8_t { kCounterN = 0, kCounterM = 1 };

    struct Counter {
        uint16_t high = 0;
        uint16_t low = 0;
        uint16_t bypass = 1;
        uint16_t odd = 0;
        unsigned divide() const { return bypass & 1 ? 1 : unsigned{high} + low; }
    };

    PllModel(const BoardProfile& profile, const EmulatedClock& clock);

    // Called with the time of the change before anything changes the output clock (frequency,
    // phase, lock), so that what was measured with the old clock can be finished.
    void on_change(std::function<void(EmulatedClock::time_point)> listener) {
        listener_ = std::move(listener);
    }

    void written(uint8_t addr, InternalRegisters& regs) override;
    void read(uint8_t addr, InternalRegisters& regs) override;
    void fast_command(uint8_t code, InternalRegisters& regs) override;
    void reset(InternalRegisters& regs) override;

    unsigned m() const { return m_.divide(); }
    unsigned n() const { return n_.divide(); }
    // The active reference's frequency, 0 when it does not run.
    double reference_mhz() const;
    // reference × M / N, 0 without a reference or with a counter that divides by 0. Kept from
    // the last change: every measured pulse asks for it.
    double output_mhz() const { return output_mhz_; }
    bool enabled() const { return enabled_; }
    bool switch_external() const { return switch_external_; }
    bool active_external() const { return active_external_; }
    // Lock conditions hold: the PLL is locked or about to be.
    bool locking() const { return locking_; }
    bool locked_at(EmulatedClock::time_point t) const { return locking_ && t >= locked_since(); }
    // When the present lock begins; meaningful while locking().
    EmulatedClock::time_point locked_since() const { return lock_start_ + kLockTime; }
    // Phase steps taken since the last lock, and the shift of the output's edges they make.
    int phase_steps() const { return phase_steps_; }
    double phase_offset_ps() const;

    void set_unlock_fault(bool on);
    bool unlock_fault() const { return unlock_fault_; }
    void set_external_alive(bool alive);
    bool external_alive() const { return external_alive_; }

  private:
    bool clock_runs(bool external) const;
    bool conditions() const;
    // Re-evaluates the lock; `restart` begins a new lock even if it held.
    void settle(EmulatedClock::time_point now, bool restart);
    void changing(EmulatedClock::time_point now) {
        if (listener_) listener_(now);
    }
    void apply_control(uint8_t value, EmulatedClock::time_point now);
    void power_on();
    // After anything output_mhz() depends on changed.
    void update_output();

    const EmulatedClock& clock_;
    const double internal_mhz_;
    const uint8_t ref_clock_register_;
    std::function<void(EmulatedClock::time_point)> listener_;

    Counter cache_[2];  // by counter type
    Counter n_;
    Counter m_;
    bool enabled_ = false;
    bool switch_external_ = false;
    bool active_external_ = false;
    bool locking_ = false;
    EmulatedClock::time_point lock_start_{};
    int phase_steps_ = 0;
    bool unlock_fault_ = false;
    bool external_alive_ = false;
    double output_mhz_ = 0;
};

}  // namespace ksim
