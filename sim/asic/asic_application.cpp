/*
 * Links the ASIC model to the board's user registers and emulated time. Any ASIC configuration
 * change, or any MISC change, first settles the pulse counter, so each stretch of time is counted
 * with the settings that held during it. Each read refreshes the registers: it publishes a meter
 * result once its window has passed, and it publishes every newly completed count window. A fast
 * command 2 computes the meter's count at once but holds it back until the emulated window ends.
 * The destructor removes the change callback.
 */
#include "asic/asic_application.h"

#include <algorithm>
#include <chrono>

namespace ksim {

namespace {

// The meter's and the counter's noise come from streams of their own, apart from the truth.
constexpr uint64_t kMeterStream = 0x6D65746572ull;
constexpr uint64_t kCounterStream = 0x636F756E74ull;

}  // namespace

AsicApplication::AsicApplication(AsicModel& asic, uint64_t seed, const EmulatedClock& clock)
    : asic_(asic),
      clock_(clock),
      model_(seed),
      rng_(seed ^ kMeterStream),
      counter_(seed ^ kCounterStream) {
    // The first count window starts at construction time.
    counter_.restart(now_ns());
    asic_.on_change([this] { settle(); });
}

AsicApplication::~AsicApplication() { asic_.on_change(nullptr); }

void AsicApplication::settle() {
    counter_.advance(now_ns(),
                     model_.counted_rate(DiscriminatorSettings::of(asic_), counter_misc_));
}

void AsicApplication::follow_misc(const Registers& regs) {
    // Settling before the new MISC is taken makes time up to now count under the old value.
    if (regs[kMisc] == counter_misc_) return;
    settle();
    counter_misc_ = regs[kMisc];
}

void AsicApplication::set_dead(int ch, bool dead) {
    // Settling first makes the change apply only from now on.
    settle();
    model_.set_dead(ch, dead);
}

void AsicApplication::refresh(Registers& regs) {
    follow_misc(regs);
    settle();
    if (measuring_ && clock_.now() >= measure_end_) {
        measuring_ = false;
        // A count of 0x12345 gives 0x2345 in register 21, and 0x8001 in register 22 (bit 14 kept
        // as it was).
        regs[kMeasureLow] = static_cast<uint16_t>(measured_count_ & 0xFFFF);
        regs[kMeasureHigh] = static_cast<uint16_t>((regs[kMeasureHigh] & kCountWindowDone) |
                                                   kMeasureDone | ((measured_count_ >> 16) & 0xFF));
    }
    // Each completed window is reported once: its count goes to register 4 and raises bit 14.
    if (counter_.windows() > windows_reported_) {
        windows_reported_ = counter_.windows();
        regs[kCounter] = counter_.last_count();
        regs[kMeasureHigh] |= kCountWindowDone;
    }
}

void AsicApplication::written(uint8_t, Registers& regs) { follow_misc(regs); }

uint16_t AsicApplication::read(uint8_t addr, Registers& regs) {
    refresh(regs);
    const uint16_t value = regs[addr];
    // The count-window flag tells of one completed window; reading it takes the news.
    if (addr == kMeasureHigh) regs[kMeasureHigh] &= static_cast<uint16_t>(~kCountWindowDone);
    return value;
}

void AsicApplication::fast_command(uint8_t code, Registers& regs) {
    if (code != kMeasureCommand) return;
    refresh(regs);
    // A window register of 100 gives 25600 cycles, which is 256 µs at 100 cycles per µs.
    const uint32_t window_cycles = uint32_t{regs[kWindow]} << 8;
    const unsigned source = (regs[kMisc] >> 6) & 3;
    const double duty = model_.observed_duty(DiscriminatorSettings::of(asic_), source);
    // The cap keeps the count within the 24 bits that registers 21 and 22 can carry.
    measured_count_ = std::min<uint32_t>(meter_count(duty, window_cycles, rng_), 0xFFFFFF);
    measuring_ = true;
    // Until measure_end_, reads show the measurement as not done.
    regs[kMeasureHigh] &= static_cast<uint16_t>(~kMeasureDone);
    measure_end_ =
        clock_.now() + std::chrono::duration_cast<EmulatedClock::duration>(
                           std::chrono::duration<double, std::micro>(window_cycles / kCyclesPerUs));
}

// Registers 21 and 22 are left as they are; only the measurement in progress and the counter's
// windows start over.
void AsicApplication::reset(Registers& regs) {
    asic_.reset();
    measuring_ = false;
    counter_.restart(now_ns());
    counter_misc_ = regs[kMisc];
    windows_reported_ = 0;
}

}  // namespace ksim
