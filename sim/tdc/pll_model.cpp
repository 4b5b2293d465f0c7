/*
 * Models the TDC's PLL as a core extension. Control-register writes and fast commands change the
 * clock source, the enable, the counters and the phase. Reads of the status and reference-clock
 * registers are refreshed from the model just before the core returns them. Every change first
 * calls changing(now), so the listener can finish what was measured with the old clock. Then
 * update_output() recomputes the cached frequency and settle() re-evaluates the lock.
 */
#include "tdc/pll_model.h"

#include <cmath>

#include "core/core_model.h"

namespace ksim {

namespace {

constexpr uint8_t kSwitchBit = 0x01;
constexpr uint8_t kEnableBit = 0x02;
constexpr uint8_t kStatusBits = 0x0F;  // the PLL's part of register 8
constexpr unsigned kPhaseStepsPerPeriod = 8;

enum CounterParameter : uint8_t { kHigh = 0, kLow = 1, kBypass = 4, kOdd = 5 };

}  // namespace

PllModel::PllModel(const BoardProfile& profile, const EmulatedClock& clock)
    : clock_(clock),
      internal_mhz_(profile.ref_clk_mhz),
      ref_clock_register_(InternalRegisters::ref_clock_address(profile)) {
    // The counters start bypassed (divide() is 1), so the output begins equal to the active
    // reference.
    update_output();
}

bool PllModel::clock_runs(bool external) const {
    // The external clock runs only while set_external_alive(true) holds; the internal one runs
    // whenever the profile's reference is above zero.
    return external ? external_alive_ : internal_mhz_ > 0;
}

double PllModel::reference_mhz() const {
    if (!clock_runs(active_external_)) return 0;
    return active_external_ ? kExternalReferenceMhz : internal_mhz_;
}

void PllModel::update_output() {
    // divide() gives 0 for a counter that is not bypassed and has high + low = 0. Example: M high
    // 10, low 10 gives 20; N bypassed gives 1; a 25 MHz reference then gives 500 MHz.
    output_mhz_ = n() == 0 || m() == 0 ? 0 : reference_mhz() * m() / n();
}

double PllModel::phase_offset_ps() const {
    const double f = output_mhz();
    // 1e6 / f is the period in ps for f in MHz. Example: at 200 MHz the period is 5000 ps, and 3
    // steps give 1875 ps; down steps give a negative offset.
    return f > 0 ? phase_steps_ * 1e6 / f / kPhaseStepsPerPeriod : 0;
}

bool PllModel::conditions() const {
    const double f = output_mhz();
    return enabled_ && !unlock_fault_ && f >= kMinOutputMhz && f <= kMaxOutputMhz;
}

void PllModel::settle(EmulatedClock::time_point now, bool restart) {
    const bool ok = conditions();
    // A lock starts only when the conditions turn true or a restart is asked for, so a held lock
    // keeps its start time. Each new lock also clears the phase steps.
    if (ok && (!locking_ || restart)) {
        lock_start_ = now;
        phase_steps_ = 0;
    }
    locking_ = ok;
}

void PllModel::apply_control(uint8_t value, EmulatedClock::time_point now) {
    const bool switch_external = (value & kSwitchBit) != 0;
    const bool enabled = (value & kEnableBit) != 0;
    // When neither bit changed, the listener is not called and the lock is left as it was; the
    // other bits of the value are ignored.
    if (switch_external == switch_external_ && enabled == enabled_) return;
    changing(now);
    const bool was_active = active_external_;
    // A new switch value is recorded even when one clock is dead, but the active source stays;
    // settle restarts the lock only when the active source really changed.
    if (switch_external != switch_external_ && clock_runs(false) && clock_runs(true)) {
        active_external_ = switch_external;
        update_output();
    }
    switch_external_ = switch_external;
    enabled_ = enabled;
    settle(now, active_external_ != was_active);
}

void PllModel::written(uint8_t addr, InternalRegisters& regs) {
    if (addr == kControlRegister) apply_control(regs.read(kControlRegister), clock_.now());
}

void PllModel::read(uint8_t addr, InternalRegisters& regs) {
    if (addr == kStatusRegister) {
        uint8_t bits = 0;
        if (!clock_runs(false)) bits |= 0x01;
        if (!clock_runs(true)) bits |= 0x02;
        if (locked_at(clock_.now())) bits |= 0x04;
        if (active_external_) bits |= 0x08;
        // Only the low four bits are replaced; the rest of register 8 keeps what the core holds.
        regs.force(addr, static_cast<uint8_t>((regs.read(addr) & ~kStatusBits) | bits));
    } else if (addr == ref_clock_register_) {
        regs.force(addr, static_cast<uint8_t>(std::lround(reference_mhz())));
    }
}

void PllModel::fast_command(uint8_t code, InternalRegisters& regs) {
    const auto now = clock_.now();
    switch (code) {
        case kWriteParameter: {
            const uint8_t p = regs.read(kParameterRegister);
            const unsigned type = (p >> 1) & 0x0F;
            // Example: p = 0x23 selects parameter 1 (low), type 1 (M) and data bit 8 set, so data
            // is 256 plus register 13.
            const auto data = static_cast<uint16_t>((p & 1) << 8 | regs.read(kDataRegister));
            // Only the cache changes here; the output follows at kReconfigure. Parameters 2, 3, 6
            // and 7 fall to the default case and are dropped.
            if (type > kCounterM) return;  // counters this PLL does not have
            Counter& c = cache_[type];
            switch (p >> 5) {
                case kHigh:
                    c.high = data;
                    break;
                case kLow:
                    c.low = data;
                    break;
                case kBypass:
                    c.bypass = data;
                    break;
                case kOdd:
                    c.odd = data;
                    break;
                default:
                    break;
            }
            return;
        }
        case kReconfigure:
            changing(now);
            // Both cached counters are taken at once, then the lock restarts from now.
            n_ = cache_[kCounterN];
            m_ = cache_[kCounterM];
            update_output();
            settle(now, true);
            return;
        case kPhaseUp:
        case kPhaseDown:
            changing(now);
            // Phase steps leave the lock as it is; they add up until the next lock clears them.
            phase_steps_ += code == kPhaseUp ? 1 : -1;
            return;
        case kClearConfiguration:
            // Re-applies the control register's present value; if it matches the model's state,
            // apply_control returns without any change.
            apply_control(regs.read(kControlRegister), now);
            return;
        default:
            return;
    }
}

void PllModel::power_on() {
    // The unlock fault and the external clock's liveness are not touched, so they survive a reset.
    cache_[kCounterN] = cache_[kCounterM] = Counter{};
    n_ = m_ = Counter{};
    enabled_ = switch_external_ = active_external_ = false;
    locking_ = false;
    phase_steps_ = 0;
    update_output();
}

void PllModel::reset(InternalRegisters&) {
    changing(clock_.now());
    power_on();
}

void PllModel::set_unlock_fault(bool on) {
    const auto now = clock_.now();
    changing(now);
    unlock_fault_ = on;
    // Without restart, a held lock continues; clearing the fault starts a new lock from now,
    // because locking_ was false.
    settle(now, false);
}

void PllModel::set_external_alive(bool alive) {
    const auto now = clock_.now();
    changing(now);
    external_alive_ = alive;
    // If the dead clock is the active one, the active source does not switch, so reference_mhz()
    // and the output drop to 0.
    update_output();
    settle(now, false);
}

}  // namespace ksim
