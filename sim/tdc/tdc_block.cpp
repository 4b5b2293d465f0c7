#include "tdc/tdc_block.h"

#include <memory>

#include "tdc/tdc_channel_source.h"

namespace ksim {

bool profile_has_tdc(const BoardProfile& profile) {
    return profile.firmware_id.find("TDC") != std::string::npos;
}

void TdcBlock::attach(CoreModel& core, DaqStream& stream) {
    core.attach_extension(&pll_);
    core.attach_extension(&tdc_);
    if (!tdc_.sends()) return;
    for (unsigned c = 0; c < tdc_.layout().channels; ++c) {
        stream.attach_source(c, std::make_unique<TdcChannelSource>(tdc_, c));
    }
}

}  // namespace ksim
