// The PLL and the TDC of a board whose firmware has a TDC (its identity names "TDC"), hooked
// into the board's core and feeding the TDC channels' DAQ writers, and the board's end of a
// coincidence cable.
#pragma once

#include "clock/emulated_clock.h"
#include "core/core_model.h"
#include "core/daq_stream.h"
#include "profile/profile.h"
#include "tdc/crt_port.h"
#include "tdc/pll_model.h"
#include "tdc/tdc_model.h"

namespace ksim {

bool profile_has_tdc(const BoardProfile& profile);

class TdcBlock {
  public:
    TdcBlock(const BoardProfile& profile, uint64_t seed, const EmulatedClock& clock)
        : pll_(profile, clock), tdc_(profile, seed, clock, pll_), port_(clock, pll_, tdc_) {}
    TdcBlock(const TdcBlock&) = delete;
    TdcBlock& operator=(const TdcBlock&) = delete;

    // After the stream is configured: its first writers become the TDC channels.
    void attach(CoreModel& core, DaqStream& stream);

    // The block becomes end `end` of `cable`, sharing the source `hits` with the other end.
    void connect(CrtCable& cable, unsigned end, SharedHits hits);

    PllModel& pll() { return pll_; }
    TdcModel& tdc() { return tdc_; }
    // What reached the board over its cable is taken through the port (sync) before the
    // control interface looks at the models.
    CrtPort& port() { return port_; }

  private:
    PllModel pll_;
    TdcModel tdc_;
    CrtPort port_;
};

}  // namespace ksim
