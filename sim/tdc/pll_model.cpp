#include "tdc/pll_model.h"

#include <algorithm>
#include <cmath>

#include "core/core_model.h"

namespace ksim {

namespace {

constexpr uint8_t kSwitchBit = 0x01;
constexpr uint8_t kEnableBit = 0x02;
constexpr uint8_t kMonitorBit = 0x04;
constexpr unsigned kMonitorDivider = 4;
constexpr uint8_t kStatusBits = 0x0F;  // the PLL's part of register 8
constexpr unsigned kPhaseStepsPerPeriod = 8;

enum CounterParameter : uint8_t { kHigh = 0, kLow = 1, kBypass = 4, kOdd = 5 };

}  // namespace

PllModel::PllModel(const BoardProfile& profile, const EmulatedClock& clock)
    : clock_(clock),
      internal_mhz_(profile.ref_clk_mhz),
      ref_clock_register_(InternalRegisters::ref_clock_address(profile)) {}

bool PllModel::clock_runs(bool external, EmulatedClock::time_point t) const {
    return external ? external_.runs_at(t) : internal_mhz_ > 0;
}

double PllModel::reference_mhz() const { return active_external_ ? external_.mhz : internal_mhz_; }

PllModel::Reference PllModel::monitor_output() const {
    const double f = output_mhz();
    if (!enabled_ || !locking_ || !monitor_ || f <= 0) return {};
    return {f / kMonitorDivider, locked_since()};
}

double PllModel::output_mhz() const {
    if (n() == 0 || m() == 0) return 0;
    return reference_mhz() * m() / n();
}

double PllModel::phase_offset_ps() const {
    const double f = output_mhz();
    return f > 0 ? phase_steps_ * 1e6 / f / kPhaseStepsPerPeriod : 0;
}

bool PllModel::conditions() const {
    const double f = output_mhz();
    return enabled_ && !unlock_fault_ && f >= kMinOutputMhz && f <= kMaxOutputMhz;
}

void PllModel::settle(EmulatedClock::time_point now, bool restart) {
    const bool ok = conditions();
    if (ok && (!locking_ || restart)) {
        // An external reference that starts later is locked to once it runs.
        lock_start_ = active_external_ ? std::max(now, external_.from) : now;
        phase_steps_ = 0;
    }
    locking_ = ok;
}

void PllModel::apply_control(uint8_t value, EmulatedClock::time_point now) {
    const bool switch_external = (value & kSwitchBit) != 0;
    const bool enabled = (value & kEnableBit) != 0;
    const bool monitor = (value & kMonitorBit) != 0;
    if (switch_external == switch_external_ && enabled == enabled_) {
        if (monitor == monitor_) return;
        monitor_ = monitor;
        changed();
        return;
    }
    changing(now);
    const bool was_active = active_external_;
    if (switch_external != switch_external_ && clock_runs(false, now) && clock_runs(true, now)) {
        active_external_ = switch_external;
    }
    switch_external_ = switch_external;
    enabled_ = enabled;
    monitor_ = monitor;
    settle(now, active_external_ != was_active);
    changed();
}

void PllModel::written(uint8_t addr, InternalRegisters& regs) {
    if (addr == kControlRegister) apply_control(regs.read(kControlRegister), clock_.now());
}

void PllModel::read(uint8_t addr, InternalRegisters& regs) {
    if (addr == kStatusRegister) {
        uint8_t bits = 0;
        const auto now = clock_.now();
        if (!clock_runs(false, now)) bits |= 0x01;
        if (!clock_runs(true, now)) bits |= 0x02;
        if (locked_at(now)) bits |= 0x04;
        if (active_external_) bits |= 0x08;
        regs.force(addr, static_cast<uint8_t>((regs.read(addr) & ~kStatusBits) | bits));
    } else if (addr == ref_clock_register_) {
        const bool runs = clock_runs(active_external_, clock_.now());
        regs.force(addr, static_cast<uint8_t>(runs ? std::lround(reference_mhz()) : 0));
    }
}

void PllModel::fast_command(uint8_t code, InternalRegisters& regs) {
    const auto now = clock_.now();
    switch (code) {
        case kWriteParameter: {
            const uint8_t p = regs.read(kParameterRegister);
            const unsigned type = (p >> 1) & 0x0F;
            const auto data = static_cast<uint16_t>((p & 1) << 8 | regs.read(kDataRegister));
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
            n_ = cache_[kCounterN];
            m_ = cache_[kCounterM];
            settle(now, true);
            changed();
            return;
        case kPhaseUp:
        case kPhaseDown:
            changing(now);
            phase_steps_ += code == kPhaseUp ? 1 : -1;
            return;
        case kClearConfiguration:
            apply_control(regs.read(kControlRegister), now);
            return;
        default:
            return;
    }
}

void PllModel::power_on() {
    cache_[kCounterN] = cache_[kCounterM] = Counter{};
    n_ = m_ = Counter{};
    enabled_ = switch_external_ = active_external_ = monitor_ = false;
    locking_ = false;
    phase_steps_ = 0;
}

void PllModel::reset(InternalRegisters&) {
    changing(clock_.now());
    power_on();
    changed();
}

void PllModel::set_unlock_fault(bool on) {
    const auto now = clock_.now();
    changing(now);
    unlock_fault_ = on;
    settle(now, false);
    changed();
}

void PllModel::set_external_alive(bool alive) {
    set_external_reference(alive ? Reference{kExternalReferenceMhz, {}} : Reference{},
                           clock_.now());
}

void PllModel::set_external_reference(const Reference& ref, EmulatedClock::time_point at) {
    if (ref == external_) return;
    changing(at);
    external_ = ref;
    // The active reference changed under the PLL: it has to lock again.
    settle(at, active_external_);
    changed();
}

}  // namespace ksim
