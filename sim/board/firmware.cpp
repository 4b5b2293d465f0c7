/*
 * Builds one configuration's firmware: the application is attached to the core and the DAQ
 * configured first, then a TDC, if the profile has one, joins core and DAQ and, on a cabled board,
 * its cable end.
 */
#include "board/firmware.h"

namespace ksim {

Firmware::Firmware(BoardProfile profile, AsicModel& asic, SpiSlave& spi, uint64_t seed,
                   const EmulatedClock& clock, const std::optional<CableEnd>& cable)
    : profile_(std::move(profile)),
      app_(asic, seed, clock),
      core_(profile_, spi),
      link_(core_, clock) {
    core_.attach_application(&app_);
    link_.configure_daq(profile_, seed);
    if (profile_has_tdc(profile_)) {
        tdc_.emplace(profile_, seed, clock);
        tdc_->attach(core_, link_.daq());
        if (cable) tdc_->connect(*cable->wire, cable->end, cable->hits);
    }
}

}  // namespace ksim
