// The TDC block of the core: its channels' switches (register 15 + ch / 4: bit 2 (ch % 4)
// enables the channel, the next bit routes the calibration input into it), the minimum pulse
// width (register 11, in periods of the PLL's output: narrower pulses are not measured), the
// coarse counter (reset by internal fast command 12, or by the TDC_COARSE_RST input when
// register 14 bit 3 lets it), the coarse-reset flag (register 8 bit 5, toggled by every pulse on
// that input) and the readout error counters (4 bits per channel, two channels per register from
// the error counters' address on, the even channel in the low nibble).
//
// While the DAQ runs, every enabled channel measures the pulses of its input (pulse_trains.h)
// that come while the PLL is locked and sends each as a raw word on its DAQ writer (tdc_hit.h).
// On a board with a coincidence cable the source it shares with the other board adds its
// pulses to the inputs it reaches (shared_hits.h). Register 14 bit 4 (trigger filter) sends only
// those shared pulses; bit 6 (coincidence filter) only the shared pulses the other board saw
// within the window, nothing without a plugged cable; bit 5 (CRT master mode) sends nothing
// from a DAQ start until the first coarse-reset pulse from elsewhere (the other board's DAQ
// start, or the control interface) and only what comes from then on.
// Whatever changes the measurement (the PLL's clock, the switches, the counter) first finishes
// the pulses that came before the change under the old state.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "clock/emulated_clock.h"
#include "core/core_extension.h"
#include "core/daq_generator.h"
#include "profile/profile.h"
#include "tdc/fine_line.h"
#include "tdc/hit_log.h"
#include "tdc/pll_model.h"
#include "tdc/pulse_trains.h"
#include "tdc/shared_hits.h"
#include "tdc/tdc_channel.h"
#include "tdc/tdc_layout.h"

namespace ksim {

class TdcModel : public CoreExtension {
  public:
    static constexpr uint8_t kMinWidthRegister = 11;
    static constexpr uint8_t kFirstChannelRegister = 15;
    static constexpr uint8_t kCoarseResetEnable = 0x08;  // register 14
    static constexpr uint8_t kTriggerFilter = 0x10;      // register 14
    static constexpr uint8_t kCrtMasterMode = 0x20;      // register 14
    static constexpr uint8_t kCoincidenceFilter = 0x40;  // register 14
    static constexpr uint8_t kCoarseResetFlag = 0x20;    // register 8
    static constexpr uint8_t kCoarseResetCommand = 12;
    static constexpr unsigned kMaxReadoutErrors = 15;
    // A channel that fell this many pulses behind keeps only the newest buffer-full.
    static constexpr uint64_t kScanAhead = 2 * TdcChannel::kBuffer;

    TdcModel(const BoardProfile& profile, uint64_t seed, const EmulatedClock& clock, PllModel& pll);

    const TdcLayout& layout() const { return layout_; }
    // False when the raw word and the writer id do not fit a 64-bit frame: the writers stay
    // silent.
    bool sends() const;

    void written(uint8_t addr, InternalRegisters& regs) override;
    void read(uint8_t addr, InternalRegisters& regs) override;
    void fast_command(uint8_t code, InternalRegisters& regs) override;
    void reset(InternalRegisters& regs) override;
    void daq_started() override;

    // The DAQ side of channel c (see DaqSource).
    void start(unsigned c, EmulatedClock::time_point start);
    void stop(unsigned c);
    uint64_t made_by(unsigned c, EmulatedClock::time_point now);
    uint64_t oldest_kept(unsigned c) const { return channels_[c].oldest_kept(); }
    size_t frame(unsigned c, uint64_t k, std::span<uint8_t, 8> out);
    void sent(unsigned c, uint64_t k);

    // Measures every pulse that came by `now` under the present state.
    void settle(EmulatedClock::time_point now);

    // The PLL's output period, 0 without an output.
    double period_ps() const;
    // Channel c's line of one edge laid out for the present period; null without an output.
    const FineLine* line(unsigned c, bool falling);
    // The same line laid out for another period (above 0), apart from the one the stream uses:
    // the truth at a frequency the PLL no longer runs at. Null for a channel the TDC lacks.
    std::unique_ptr<FineLine> line_at(unsigned c, bool falling, double period_ps) const;
    const HitLog& hits() const { return hits_; }
    PllModel& pll() { return pll_; }

    // CRT master mode from the DAQ start until the first pulse from elsewhere: the whole DAQ
    // waits, the user writers too.
    bool holds_daq() const { return (control_ & kCrtMasterMode) && run_start_ && !released_; }
    // A pulse on the TDC_COARSE_RST input at `at` (not before what was measured), sent by this
    // board's own DAQ start or from elsewhere.
    void coarse_reset_input(EmulatedClock::time_point at, bool from_elsewhere);
    // The board is on a coincidence cable: `hits` is the source it shares with the other board.
    void share_source(SharedHits hits);
    // From `at` on the other board's triggers reach this board's coincidence filter, or not.
    void set_partner(bool connected, EmulatedClock::time_point at);
    void set_readout_errors(unsigned c, unsigned count);
    unsigned readout_errors(unsigned c) const { return errors_[c]; }

  private:
    struct Switches {
        bool enabled = false;
        bool calibration = false;
    };

    void advance(unsigned c, EmulatedClock::time_point now);
    // Takes channel c's pulses of `input` that pass `filter` up to `slot` (exclusive).
    void take_singles(unsigned c, unsigned input, const PulseTrains::WidthFilter& filter,
                      uint64_t slot);
    // Pulses are taken from this instant on; nullopt: none are.
    std::optional<EmulatedClock::time_point> taking_from() const;
    void take_switches(const InternalRegisters& regs);
    CoarseClock coarse_clock() const;
    // The coarse clock hits are measured with: the same from one change of the state to the
    // next (settle() finishes the old state's hits first), so it is worked out once per state.
    const CoarseClock& clocking();
    TdcHit measure(unsigned c, const TdcChannel::Entry& e);
    void reset_coarse_counter(EmulatedClock::time_point now);

    const TdcLayout layout_;
    const uint64_t seed_;
    const DaqFrameLayout frame_layout_;
    const uint8_t error_counters_register_;
    const EmulatedClock& clock_;
    PllModel& pll_;
    const PulseTrains trains_;

    std::vector<std::unique_ptr<FineLine>> lines_;  // channel c: 2c rising, 2c + 1 falling
    std::vector<TdcChannel> channels_;
    std::vector<Switches> switches_;
    std::vector<uint8_t> errors_;
    uint8_t min_width_cycles_ = 0;
    EmulatedClock::time_point coarse_reset_at_{};
    bool coarse_reset_flag_ = false;
    uint8_t control_ = 0;  // register 14
    std::optional<SharedHits> shared_;
    bool partner_ = false;
    std::optional<EmulatedClock::time_point> run_start_;
    std::optional<EmulatedClock::time_point> released_;  // CRT master mode: the releasing pulse
    std::optional<CoarseClock> clocking_;                // cleared after every settle()
    HitLog hits_;
};

}  // namespace ksim
