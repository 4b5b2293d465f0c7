// The emulated time of one board: every model that depends on time asks this clock for "now"
// (the ASIC application's duty-cycle meter and count windows, the DAQ stream's frame
// production, and the board's PLL, TDC and flash). With a time scale F, emulated time runs F
// times as fast as the host's steady clock, so that long measurements end sooner. What belongs to
// the USB side keeps host time: read timeouts, the chip's latency timer and the link's byte rate.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ksim {

class EmulatedClock {
  public:
    using HostClock = std::chrono::steady_clock;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<EmulatedClock, duration>;
    using HostSource = std::function<HostClock::time_point()>;

    // Emulated time starts at 0 when the clock is made. `host` reads the host time (tests step
    // it by hand); `scale` must be above 0.
    explicit EmulatedClock(double scale = 1, HostSource host = HostClock::now);
    // Emulated time starts at 0 at the host instant `epoch`: clocks of one epoch and scale
    // agree, as boards connected by a cable must.
    EmulatedClock(double scale, HostSource host, HostClock::time_point epoch);

    double scale() const { return scale_; }
    HostClock::time_point host_now() const { return host_(); }
    // The emulated time at a host instant, and now.
    time_point at(HostClock::time_point host) const;
    time_point now() const { return at(host_now()); }

  private:
    double scale_;
    HostSource host_;
    HostClock::time_point start_;
};

// A time scale as people type it: a finite decimal number above 0; nullopt for anything else.
std::optional<double> parse_time_scale(const std::string& text);

}  // namespace ksim
