// The DAQ writer of one TDC channel: its frames are the channel's hits, made in the pulses'
// own time, after what came over the coincidence cable has been taken.
#pragma once

#include "core/daq_source.h"
#include "tdc/crt_port.h"
#include "tdc/tdc_model.h"

namespace ksim {

class TdcChannelSource : public DaqSource {
  public:
    TdcChannelSource(TdcModel& tdc, CrtPort& port, unsigned channel)
        : tdc_(tdc), port_(port), channel_(channel) {}

    bool sends() const override { return true; }
    void start(EmulatedClock::time_point start) override { tdc_.start(channel_, start); }
    void stop() override { tdc_.stop(channel_); }
    uint64_t made_by(EmulatedClock::time_point now) override {
        port_.sync();
        return tdc_.made_by(channel_, now);
    }
    uint64_t oldest_kept() const override { return tdc_.oldest_kept(channel_); }
    size_t frame(uint64_t k, std::span<uint8_t, 8> out) override {
        return tdc_.frame(channel_, k, out);
    }
    void sent(uint64_t k) override { tdc_.sent(channel_, k); }

  private:
    TdcModel& tdc_;
    CrtPort& port_;
    unsigned channel_;
};

}  // namespace ksim
