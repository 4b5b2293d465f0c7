// One board's end of a coincidence cable (crt_cable.h). Attached to the core before the PLL and
// the TDC, it takes what reached the board over the cable before they see a request, as the TDC's
// DAQ writers do before they count their hits: the other board's CLK_MON becomes the PLL's
// external reference, the pulses reach the TDC_COARSE_RST input, the plug state the coincidence
// filter. It publishes the board's own CLK_MON whenever the PLL changes, and every DAQ start
// sends a coarse-reset pulse. Without a cable it does nothing.
#pragma once

#include "clock/emulated_clock.h"
#include "core/core_extension.h"
#include "tdc/crt_cable.h"
#include "tdc/pll_model.h"
#include "tdc/tdc_model.h"

namespace ksim {

class CrtPort : public CoreExtension {
  public:
    CrtPort(const EmulatedClock& clock, PllModel& pll, TdcModel& tdc);

    void connect(CrtCable& cable, unsigned end);
    CrtCable* cable() const { return cable_; }
    unsigned end() const { return end_; }

    // Takes what reached the board since the last time.
    void sync();

    void written(uint8_t, InternalRegisters&) override { sync(); }
    void read(uint8_t, InternalRegisters&) override { sync(); }
    void fast_command(uint8_t, InternalRegisters&) override { sync(); }
    void reset(InternalRegisters&) override { sync(); }
    void daq_started() override;

  private:
    void publish();

    const EmulatedClock& clock_;
    PllModel& pll_;
    TdcModel& tdc_;
    CrtCable* cable_ = nullptr;
    unsigned end_ = 0;
    // The time of the last sync: what the board measured reaches up to it, so what happened
    // earlier on the cable takes effect from there.
    EmulatedClock::time_point synced_{};
};

}  // namespace ksim
