#include "tdc/tdc_block.h"

#include <memory>

#include "tdc/tdc_channel_source.h"

namespace ksim {

bool profile_has_tdc(const BoardProfile& profile) {
    return profile.firmware_id.find("TDC") != std::string::npos;
}

void TdcBlock::attach(CoreModel& core, DaqStream& stream) {
    // The port first: the PLL and the TDC see what came over the cable before each request.
    core.attach_extension(&port_);
    core.attach_extension(&pll_);
    core.attach_extension(&tdc_);
    stream.set_hold([this] {
        port_.sync();
        return tdc_.holds_daq();
    });
    if (!tdc_.sends()) return;
    for (unsigned c = 0; c < tdc_.layout().channels; ++c) {
        stream.attach_source(c, std::make_unique<TdcChannelSource>(tdc_, port_, c));
    }
}

void TdcBlock::connect(CrtCable& cable, unsigned end, SharedHits hits) {
    tdc_.share_source(std::move(hits));
    port_.connect(cable, end);
}

}  // namespace ksim
