// What a configuration puts into the FPGA: the core with its register files, the ASIC board's
// application, the TDC block when the firmware has one, and the link towards interface A with
// its DAQ stream. All of it follows the running firmware's profile and is rebuilt whenever the
// FPGA configures; the ASIC chip, the flash and the FT2232 are the board's and stay.
#pragma once

#include <optional>

#include "asic/asic_application.h"
#include "asic/asic_model.h"
#include "clock/emulated_clock.h"
#include "core/core_model.h"
#include "core/fpga_link.h"
#include "profile/profile.h"
#include "tdc/crt_cable.h"
#include "tdc/shared_hits.h"
#include "tdc/tdc_block.h"

namespace ksim {

// The board's end of a coincidence cable: a TDC of any firmware that runs is plugged into it.
struct CableEnd {
    CrtCable* wire;
    unsigned end;
    SharedHits hits;
};

class Firmware {
  public:
    Firmware(BoardProfile profile, AsicModel& asic, SpiSlave& spi, uint64_t seed,
             const EmulatedClock& clock, const std::optional<CableEnd>& cable);
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    const BoardProfile& profile() const { return profile_; }
    CoreModel& core() { return core_; }
    FpgaLink& link() { return link_; }
    AsicApplication& application() { return app_; }
    // Null when the firmware has no TDC.
    TdcBlock* tdc() { return tdc_ ? &*tdc_ : nullptr; }

  private:
    const BoardProfile profile_;
    AsicApplication app_;
    CoreModel core_;
    // Before the link: the DAQ stream's TDC writers use it until the stream is gone.
    std::optional<TdcBlock> tdc_;
    FpgaLink link_;
};

}  // namespace ksim
