/*
 * Turns the board's pulse trains into per-channel TDC hits and serves them to the DAQ writers.
 * Every register write, fast command, coarse-reset pulse, partner change and PLL change first
 * calls settle(). settle() advances each channel to that instant and measures its pending entries
 * while the old clock, switches and counter still hold, then drops the cached coarse clock.
 * advance() decides which slots a channel takes: singles from its input or the calibration
 * generator, and shared pulses from the coincidence source, merged in time order. The DAQ side
 * calls made_by() to advance, frame() to measure an entry that settle() has not reached, and
 * sent() to log it.
 */
#include "tdc/tdc_model.h"

#include <algorithm>

#include "core/core_model.h"

namespace ksim {

namespace {

// Nanoseconds since the emulated epoch, the unit the pulse trains' slot lookups take.
int64_t ns(EmulatedClock::time_point t) { return t.time_since_epoch().count(); }

// At least one, so that the header width is defined even for a stream without writers.
size_t total_writers(const BoardProfile& p) {
    return std::max<size_t>(1, size_t{p.tdc_channels} + p.writer_bits.size());
}

}  // namespace

// frame_layout_ and channels_ read layout_, which is declared and so initialised before them. The
// width given to the DAQ layout is capped at 255 to fit a uint8_t, but sends() checks the uncapped
// width.
TdcModel::TdcModel(const BoardProfile& profile, uint64_t seed, const EmulatedClock& clock,
                   PllModel& pll)
    : layout_(TdcLayout::from_profile(profile)),
      seed_(seed),
      frame_layout_(daq_frame_layout(total_writers(profile),
                                     static_cast<uint8_t>(std::min(layout_.frame_bits(), 255u)))),
      error_counters_register_(InternalRegisters::error_counters_address(profile)),
      clock_(clock),
      pll_(pll),
      trains_(seed, profile.tdc_hit_rate),
      channels_(layout_.channels),
      switches_(layout_.channels),
      errors_(layout_.channels, 0),
      min_width_cycles_(profile.tdc_min_pwidth),
      hits_(profile.hit_log_capacity) {
    // Rising line at index 2c, falling at 2c + 1, built from the same arguments that line_at()
    // passes.
    for (unsigned c = 0; c < layout_.channels; ++c) {
        lines_.push_back(make_fine_line(layout_, seed, c, false));
        lines_.push_back(make_fine_line(layout_, seed, c, true));
    }
    // A PLL change first finishes the pulses that came under the old clock.
    pll_.on_change([this](EmulatedClock::time_point now) { settle(now); });
}

// The header plus ct + cw + 2fb must fit 64 bits: a 6-bit header with ct 26, cw 8, fb 8 needs 56
// bits and sends; with ct 36 it needs 66 bits and the writers stay silent.
bool TdcModel::sends() const {
    const unsigned bits = layout_.frame_bits();
    return layout_.channels > 0 && bits > 0 && frame_layout_.header_bits + bits <= 64;
}

// MHz to ps: 160 MHz gives 6250 ps. A frequency of 0 or below yields 0, which line() and measure()
// treat as no output.
double TdcModel::period_ps() const {
    const double f = pll_.output_mhz();
    return f > 0 ? 1e6 / f : 0;
}

// The stored line is laid out again on every call, since the period may have changed since the
// last one.
const FineLine* TdcModel::line(unsigned c, bool falling) {
    const double period = period_ps();
    if (period <= 0 || c >= layout_.channels) return nullptr;
    FineLine& l = *lines_[2 * c + (falling ? 1 : 0)];
    l.set_period(period);
    return &l;
}

// A fresh line is built, so the stream's lines keep the period they were laid out for.
std::unique_ptr<FineLine> TdcModel::line_at(unsigned c, bool falling, double period_ps) const {
    if (c >= layout_.channels) return nullptr;
    std::unique_ptr<FineLine> l = make_fine_line(layout_, seed_, c, falling);
    l->set_period(period_ps);
    return l;
}

// Each switch register serves four channels with two bits apiece: channel 6 reads register 16,
// where bit 4 enables it and bit 5 routes calibration into it.
void TdcModel::take_switches(const InternalRegisters& regs) {
    for (unsigned c = 0; c < layout_.channels; ++c) {
        const uint8_t bits = regs.read(static_cast<uint8_t>(kFirstChannelRegister + c / 4));
        switches_[c].enabled = (bits >> (2 * (c % 4)) & 1) != 0;
        switches_[c].calibration = (bits >> (2 * (c % 4) + 1) & 1) != 0;
    }
    min_width_cycles_ = regs.read(kMinWidthRegister);
    control_ = regs.read(PllModel::kControlRegister);
}

// Only the switch registers of existing channels ((channels + 3) / 4 of them), register 11 and the
// control register matter. Earlier pulses are settled before the new values are taken.
void TdcModel::written(uint8_t addr, InternalRegisters& regs) {
    const bool switches =
        addr >= kFirstChannelRegister && addr < kFirstChannelRegister + (layout_.channels + 3) / 4;
    if (!switches && addr != kMinWidthRegister && addr != PllModel::kControlRegister) return;
    settle(clock_.now());
    take_switches(regs);
}

// The coarse-reset bit of the status register is overwritten from the model's flag, and the
// register's other bits are kept.
void TdcModel::read(uint8_t addr, InternalRegisters& regs) {
    if (addr == PllModel::kStatusRegister) {
        const uint8_t others = regs.read(addr) & ~kCoarseResetFlag;
        regs.force(addr,
                   static_cast<uint8_t>(others | (coarse_reset_flag_ ? kCoarseResetFlag : 0)));
        return;
    }
    const unsigned index = static_cast<uint8_t>(addr - error_counters_register_);
    // Each register packs two 4-bit counters: index 1 puts channel 3 in the high nibble and
    // channel 2 in the low one, and an odd last channel leaves the high nibble 0.
    if (index < (layout_.channels + 1u) / 2) {
        const unsigned low = errors_[2 * index];
        const unsigned high = 2 * index + 1 < layout_.channels ? errors_[2 * index + 1] : 0;
        regs.force(addr, static_cast<uint8_t>(high << 4 | low));
    }
}

// Clear configuration rereads every switch from the registers after settling under the old ones.
void TdcModel::fast_command(uint8_t code, InternalRegisters& regs) {
    if (code == kCoarseResetCommand) {
        reset_coarse_counter(clock_.now());
    } else if (code == kClearConfiguration) {
        settle(clock_.now());
        take_switches(regs);
    }
}

// Clearing the reset time to the epoch makes coarse_clock() fall back on the PLL's lock time.
// Clearing run_start_ ends any CRT master hold.
void TdcModel::reset(InternalRegisters& regs) {
    settle(clock_.now());
    take_switches(regs);
    coarse_reset_at_ = {};
    coarse_reset_flag_ = false;
    run_start_.reset();
    released_.reset();
    std::fill(errors_.begin(), errors_.end(), 0);
}

// A DAQ start opens a new CRT master wait: with released_ cleared, holds_daq() is true in master
// mode until a pulse from elsewhere comes.
void TdcModel::daq_started() {
    const auto now = clock_.now();
    settle(now);
    run_start_ = now;
    released_.reset();
}

void TdcModel::reset_coarse_counter(EmulatedClock::time_point now) {
    settle(now);
    coarse_reset_at_ = now;
}

// Every pulse toggles the flag, but it moves the counter's origin only when register 14 bit 3 is
// set. A pulse from elsewhere releases master mode once per run, and only at or after the run's
// start.
void TdcModel::coarse_reset_input(EmulatedClock::time_point at, bool from_elsewhere) {
    settle(at);
    coarse_reset_flag_ = !coarse_reset_flag_;
    if (control_ & kCoarseResetEnable) coarse_reset_at_ = at;
    if (from_elsewhere && run_start_ && at >= *run_start_ && !released_) released_ = at;
}

// Pulses up to now are measured before the shared source starts adding its own.
void TdcModel::share_source(SharedHits hits) {
    settle(clock_.now());
    shared_.emplace(std::move(hits));
}

void TdcModel::set_partner(bool connected, EmulatedClock::time_point at) {
    settle(at);
    partner_ = connected;
}

// The count saturates at 15 so that two counters fit a byte; at() throws for a channel out of
// range.
void TdcModel::set_readout_errors(unsigned c, unsigned count) {
    errors_.at(c) = static_cast<uint8_t>(std::min(count, kMaxReadoutErrors));
}

// The origin is the later of lock and last reset: a reset 3 ms after lock moves the origin to the
// reset.
CoarseClock TdcModel::coarse_clock() const {
    const auto origin = std::max(pll_.locked_since(), coarse_reset_at_);
    return {period_ps(), ns(origin), pll_.phase_offset_ps()};
}

// The clock is computed once, so every measurement between two settle() calls shares it.
const CoarseClock& TdcModel::clocking() {
    if (!clocking_) clocking_ = coarse_clock();
    return *clocking_;
}

// Without an output, or for a missing channel, the hit is all zeros. An entry from the shared
// input is rebuilt from the shared source's slot; any other comes from the trains with its stored
// width draw.
TdcHit TdcModel::measure(unsigned c, const TdcChannel::Entry& e) {
    const CoarseClock& clock = clocking();
    // Pulses are taken only while the PLL has an output.
    if (clock.period_ps <= 0 || c >= layout_.channels) return {};
    FineLine& rise = *lines_[2 * c];
    FineLine& fall = *lines_[2 * c + 1];
    rise.set_period(clock.period_ps);
    fall.set_period(clock.period_ps);
    const Pulse pulse = e.input == SharedHits::kInput && shared_
                            ? shared_->pulse(e.slot)
                            : trains_.pulse(e.input, e.slot, e.width_draw);
    return measure_pulse(pulse, clock, rise, fall, layout_);
}

// Pulses count from the PLL's lock. In CRT master mode they count only from the releasing pulse
// on, and not at all before it.
std::optional<EmulatedClock::time_point> TdcModel::taking_from() const {
    if (!pll_.locking() || period_ps() <= 0) return std::nullopt;
    EmulatedClock::time_point from = pll_.locked_since();
    if (control_ & kCrtMasterMode) {
        if (!released_) return std::nullopt;
        from = std::max(from, *released_);
    }
    return from;
}

// Every slot in the range is visited, calibration pulses drawing width 0, and the whole range is
// marked done even when nothing passes.
void TdcModel::take_singles(unsigned c, unsigned input, const PulseTrains::WidthFilter& filter,
                            uint64_t slot) {
    TdcChannel& ch = channels_[c];
    const bool calibration = input == PulseTrains::kCalibrationInput;
    for (uint64_t s = ch.next_slot(TdcChannel::kSingles); s < slot; ++s) {
        const double draw = calibration ? 0 : trains_.width_draw(input, s);
        if (filter.passes_draw(input, draw)) ch.take(TdcChannel::kSingles, s, input, draw);
    }
    ch.pass_to(TdcChannel::kSingles, slot);
}

void TdcModel::advance(unsigned c, EmulatedClock::time_point now) {
    using Train = TdcChannel::Train;
    TdcChannel& ch = channels_[c];
    if (!ch.running()) return;
    const bool calibration = switches_[c].calibration;
    // The calibration switch puts the generator in place of the input and its shared pulses.
    const SharedHits* shared = shared_ && shared_->reaches(c) && !calibration ? &*shared_ : nullptr;
    const uint64_t end = trains_.slots_ended_by(ns(now));
    const uint64_t shared_end = shared ? shared->source().slots_ended_by(ns(now)) : 0;
    // Nothing has ended since the last advance on either train.
    if (end <= ch.next_slot(Train::kSingles) && shared_end <= ch.next_slot(Train::kShared)) return;
    const auto from = taking_from();
    // A disabled channel, or one with nothing to take, skips every ended slot for good: later
    // calls never revisit them.
    if (!switches_[c].enabled || !from) {
        ch.pass_to(Train::kSingles, end);
        ch.pass_to(Train::kShared, shared_end);
        return;
    }
    // Slots before taking_from() are skipped.
    ch.pass_to(Train::kSingles, trains_.first_slot_from(ns(*from)));
    if (shared) ch.pass_to(Train::kShared, shared->source().first_slot_from(ns(*from)));

    // 4 cycles at 6250 ps make a minimum of 25000 ps.
    const double min_width = min_width_cycles_ * period_ps();
    const unsigned input = calibration ? PulseTrains::kCalibrationInput : c;
    const PulseTrains::WidthFilter filter = trains_.at_least(min_width);
    const bool coincidence = (control_ & kCoincidenceFilter) != 0;
    // Only shared pulses are flagged by the trigger or seen by the other board.
    const bool singles = trains_.running() && !(control_ & (kTriggerFilter | kCoincidenceFilter)) &&
                         filter.passes_any(input);
    if (!singles) ch.pass_to(Train::kSingles, end);
    std::optional<PulseTrains::WidthFilter> shared_filter;
    if (shared) shared_filter = shared->source().at_least(min_width);
    // The shared train is dropped when no shared pulse can pass the width filter, or when the
    // coincidence filter has no partner.
    if (!shared || !shared_filter->passes_any(0) || (coincidence && !partner_)) {
        shared = nullptr;
        ch.pass_to(Train::kShared, shared_end);
    }

    const uint64_t single_from = ch.next_slot(Train::kSingles);
    // More than kScanAhead slots behind: scan back from the newest slot until a buffer-full of
    // passing pulses is found and lose everything before it. Finding fewer means all still fit.
    if (singles && end > single_from + kScanAhead) {
        // Only the newest buffer-full can still be sent: look for it from the newest slot back.
        uint64_t s = end;
        size_t found = 0;
        while (s > single_from && found < TdcChannel::kBuffer) {
            if (filter.passes(input, --s)) ++found;
        }
        if (found == TdcChannel::kBuffer) ch.lose_to(Train::kSingles, s);
    }
    // The shared train keeps its last kBuffer slots without checking the filter.
    if (shared && shared_end > ch.next_slot(Train::kShared) + kScanAhead) {
        ch.lose_to(Train::kShared, shared_end - TdcChannel::kBuffer);
    }
    // Shared pulses go in between the singles, in time order.
    const double single_slot_ps = static_cast<double>(trains_.slot_ns()) * 1000;
    for (uint64_t k = ch.next_slot(Train::kShared); shared && k < shared_end; ++k) {
        if (!shared_filter->passes(0, k) || (coincidence && !shared->coincident(k))) continue;
        if (singles) {
            const Pulse p = shared->pulse(k);
            const long double at = static_cast<long double>(p.slot_start_ns) * 1000 + p.offset_ps;
            // The singles slot that holds the shared pulse's time, kept within 0 and end.
            const uint64_t slot =
                std::min(end, static_cast<uint64_t>(std::max<long double>(0, at / single_slot_ps)));
            take_singles(c, input, filter, slot);
            // When that slot's own single came before the shared pulse, it is taken first so the
            // order holds.
            if (slot < end && ch.next_slot(Train::kSingles) == slot) {
                const Pulse q = trains_.pulse(input, slot);
                if (static_cast<long double>(q.slot_start_ns) * 1000 + q.offset_ps < at) {
                    take_singles(c, input, filter, slot + 1);
                }
            }
        }
        ch.take(Train::kShared, k, SharedHits::kInput);
    }
    ch.pass_to(Train::kShared, shared_end);
    // Singles after the last shared pulse.
    if (singles) take_singles(c, input, filter, end);
}

void TdcModel::settle(EmulatedClock::time_point now) {
    for (unsigned c = 0; c < layout_.channels; ++c) {
        advance(c, now);
        channels_[c].measure_pending([&](const TdcChannel::Entry& e) { return measure(c, e); });
    }
    // What comes after a settle() may change the clock.
    clocking_.reset();
}

// A channel without a shared source starts its shared train at slot 0.
void TdcModel::start(unsigned c, EmulatedClock::time_point start) {
    channels_[c].start(trains_.first_slot_from(ns(start)),
                       shared_ ? shared_->source().first_slot_from(ns(start)) : 0);
}

void TdcModel::stop(unsigned c) { channels_[c].stop(); }

uint64_t TdcModel::made_by(unsigned c, EmulatedClock::time_point now) {
    advance(c, now);
    return channels_[c].made();
}

// A missing entry still yields a frame, with word 0. An entry that settle() has not reached is
// measured here under the present clock.
size_t TdcModel::frame(unsigned c, uint64_t k, std::span<uint8_t, 8> out) {
    uint64_t word = 0;
    if (TdcChannel::Entry* e = channels_[c].entry(k)) {
        if (!e->measured) {
            e->hit = measure(c, *e);
            e->measured = true;
        }
        word = e->hit.word;
    }
    return daq_pack_frame(frame_layout_, c, word, out.data());
}

// Shared entries are logged with their shared slot; singles are logged without one.
void TdcModel::sent(unsigned c, uint64_t k) {
    if (const TdcChannel::Entry* e = channels_[c].entry(k)) {
        hits_.add(c, e->hit,
                  e->input == SharedHits::kInput ? std::optional(e->slot) : std::nullopt);
    }
}

}  // namespace ksim
