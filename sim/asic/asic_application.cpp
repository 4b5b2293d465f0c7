#include "asic/asic_application.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ksim {

namespace {

constexpr uint8_t kTimeThresholdOffset = 1;   // IthCh[ch]: bank ch, bits 1-6
constexpr uint8_t kTimeCoarseBank = 0x19;     // IbITthCoarse: bits 1-6
constexpr uint8_t kTriggerCoarseBank = 0x1A;  // IbTRGthCoarse: bits 1-6
constexpr uint8_t kClusterBank = 0x1F;        // ICTth: bits 10-15
// The coarse setting at which a transition sits at its base; each coarse step moves it by
// this many fine steps.
constexpr double kCoarseCentre = 40;
constexpr double kCoarseSlope = 1.5;
constexpr double kNoise = 0.004;
constexpr double kCountsAtFullDuty = 3000;

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

unsigned trigger_threshold(const AsicModel& asic, int ch) {
    // Two channels per bank from 0x10: the even one in bits 10-15, the odd one in bits 4-9.
    return asic.field(static_cast<uint8_t>(0x10 + ch / 2), ch % 2 == 0 ? 10 : 4, 6);
}

}  // namespace

AsicApplication::AsicApplication(AsicModel& asic, uint64_t seed, const EmulatedClock& clock)
    : asic_(asic), clock_(clock), rng_(seed), epoch_(clock_.now()) {
    std::uniform_real_distribution<double> base(18, 40);
    std::uniform_real_distribution<double> width(0.6, 1.6);
    for (int ch = 0; ch < 16; ++ch) {
        time_base_[ch] = base(rng_);
        trigger_base_[ch] = base(rng_);
        sigma_[ch] = width(rng_);
    }
    cluster_base_ = base(rng_);
}

double AsicApplication::transition(int ch, bool trigger) const {
    const unsigned coarse = asic_.field(trigger ? kTriggerCoarseBank : kTimeCoarseBank, 1, 6);
    const double base = trigger ? trigger_base_.at(ch) : time_base_.at(ch);
    return base + kCoarseSlope * (static_cast<double>(coarse) - kCoarseCentre);
}

double AsicApplication::discriminator_duty(const Registers& regs) const {
    const unsigned source = (regs[kMisc] >> 6) & 3;
    if (source == 0) {
        const unsigned threshold = asic_.field(kClusterBank, 10, 6);
        return normal_cdf((threshold - cluster_base_) / sigma_[0]);
    }
    if (source == 1) return 0;  // external pulses: none arrive at the emulated board
    const bool trigger = source == 2;
    double all_low = 1;
    for (int ch = 0; ch < 16; ++ch) {
        const unsigned threshold =
            trigger ? trigger_threshold(asic_, ch)
                    : asic_.field(static_cast<uint8_t>(ch), kTimeThresholdOffset, 6);
        all_low *= 1 - normal_cdf((threshold - transition(ch, trigger)) / sigma_[ch]);
    }
    return 1 - all_low;
}

double AsicApplication::noisy(double duty) {
    std::normal_distribution<double> noise(0, kNoise);
    return std::clamp(duty + noise(rng_), 0.0, 1.0);
}

uint16_t AsicApplication::window_count(const Registers& regs) {
    // The counter sees the time output routed by the digital monitor (MISC bits 0-4).
    if ((regs[kMisc] & 0x10) == 0) return 0;
    const int ch = regs[kMisc] & 0x0F;
    const unsigned threshold = asic_.field(static_cast<uint8_t>(ch), kTimeThresholdOffset, 6);
    const double duty = normal_cdf((threshold - transition(ch, false)) / sigma_[ch]);
    return static_cast<uint16_t>(std::lround(kCountsAtFullDuty * noisy(duty)));
}

void AsicApplication::refresh(Registers& regs) {
    const EmulatedClock::time_point now = clock_.now();
    if (measuring_ && now >= measure_end_) {
        measuring_ = false;
        regs[kMeasureLow] = static_cast<uint16_t>(measured_count_ & 0xFFFF);
        regs[kMeasureHigh] = static_cast<uint16_t>((regs[kMeasureHigh] & kCountWindowDone) |
                                                   kMeasureDone | ((measured_count_ >> 16) & 0xFF));
    }
    const auto elapsed = std::chrono::duration<double, std::micro>(now - epoch_).count();
    const auto windows = static_cast<uint64_t>(std::max(0.0, elapsed) / kCountWindowUs);
    if (windows > windows_seen_) {
        windows_seen_ = windows;
        regs[kCounter] = window_count(regs);
        regs[kMeasureHigh] |= kCountWindowDone;
    }
}

void AsicApplication::written(uint8_t, Registers&) {}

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
    const uint32_t window_cycles = uint32_t{regs[kWindow]} << 8;
    const double duty = noisy(discriminator_duty(regs));
    measured_count_ =
        std::min<uint32_t>(static_cast<uint32_t>(std::lround(duty * window_cycles)), 0xFFFFFF);
    measuring_ = true;
    regs[kMeasureHigh] &= static_cast<uint16_t>(~kMeasureDone);
    measure_end_ =
        clock_.now() + std::chrono::duration_cast<EmulatedClock::duration>(
                           std::chrono::duration<double, std::micro>(window_cycles / kCyclesPerUs));
}

void AsicApplication::reset(Registers&) {
    asic_.reset();
    measuring_ = false;
    epoch_ = clock_.now();
    windows_seen_ = 0;
}

}  // namespace ksim
