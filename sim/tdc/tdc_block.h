// The PLL and the TDC of a board whose firmware has a TDC (its identity names "TDC"), hooked
// into the board's core and feeding the TDC channels' DAQ writers.
#pragma once

#include "clock/emulated_clock.h"
#include "core/core_model.h"
#include "core/daq_stream.h"
#include "profile/profile.h"
#include "tdc/pll_model.h"
#include "tdc/tdc_model.h"

namespace ksim {

bool profile_has_tdc(const BoardProfile& profile);

class TdcBlock {
  public:
    TdcBlock(const BoardProfile& profile, uint64_t seed, const EmulatedClock& clock)
        : pll_(profile, clock), tdc_(profile, seed, clock, pll_) {}
    TdcBlock(const TdcBlock&) = delete;
    TdcBlock& operator=(const TdcBlock&) = delete;

    // After the stream is configured: its first writers become the TDC channels.
    void attach(CoreModel& core, DaqStream& stream);

    PllModel& pll() { return pll_; }
    TdcModel& tdc() { return tdc_; }

  private:
    PllModel pll_;
    TdcModel tdc_;
};

}  // namespace ksim
