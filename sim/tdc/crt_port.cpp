/*
 * Ties one board's PLL and TDC to an end of a CrtCable. PLL changes publish the monitor output,
 * and sync collects the end's inbox and replays it into the TDC and PLL.
 */
#include "tdc/crt_port.h"

#include <algorithm>

namespace ksim {

CrtPort::CrtPort(const EmulatedClock& clock, PllModel& pll, TdcModel& tdc)
    : clock_(clock), pll_(pll), tdc_(tdc) {
    pll_.on_changed([this] { publish(); });
}

void CrtPort::connect(CrtCable& cable, unsigned end) {
    cable_ = &cable;
    end_ = end;
    publish();
    sync();
}

void CrtPort::publish() {
    if (cable_) cable_->publish_monitor(end_, pll_.monitor_output(), clock_.now());
}

void CrtPort::sync() {
    if (!cable_) return;
    const CrtCable::Inbox in = cable_->collect(end_, clock_);
    // Clamps event times to [synced_, in.now]. Example: a pulse stamped before the last sync takes
    // effect at synced_.
    auto from = [&](EmulatedClock::time_point at) { return std::clamp(at, synced_, in.now); };
    if (in.partner) tdc_.set_partner(*in.partner, from(in.partner_at));
    if (in.reference) pll_.set_external_reference(*in.reference, from(in.reference_at));
    // The flag is true for pulses the other board sent.
    for (const CrtCable::Pulse& p : in.pulses) tdc_.coarse_reset_input(from(p.at), p.from != end_);
    synced_ = in.now;
}

void CrtPort::daq_started() {
    if (!cable_) return;
    cable_->send_pulse(end_, clock_);
    sync();
}

}  // namespace ksim
