/*
 * Maps host steady-clock instants to a board's emulated time by scaling the time elapsed since the
 * epoch, and parses a typed time scale.
 */
#include "clock/emulated_clock.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ksim {

EmulatedClock::EmulatedClock(double scale, HostSource host) : EmulatedClock(scale, host, host()) {}

EmulatedClock::EmulatedClock(double scale, HostSource host, HostClock::time_point epoch)
    : scale_(scale), host_(std::move(host)), start_(epoch) {
    // The negated test also rejects NaN, which fails every comparison.
    if (!(scale_ > 0) || !std::isfinite(scale_)) {
        throw std::invalid_argument("the time scale must be a finite number above 0");
    }
}

EmulatedClock::time_point EmulatedClock::at(HostClock::time_point host) const {
    const auto elapsed = std::chrono::duration_cast<duration>(host - start_).count();
    // Exact for the first 104 days; beyond 292 years of emulated time the clock stays put.
    const double scaled = static_cast<double>(elapsed) * scale_;
    constexpr auto kLast = std::numeric_limits<duration::rep>::max();
    // Clamps before the conversion back to an integer, which would overflow otherwise.
    if (scaled >= static_cast<double>(kLast)) return time_point(duration(kLast));
    // Truncates toward zero: 3 ns at scale 0.5 gives 1 ns.
    return time_point(duration(static_cast<duration::rep>(scaled)));
}

std::optional<double> parse_time_scale(const std::string& text) {
    double value = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    // from_chars must consume the whole text: "2x" stops early and " 2" fails, so both are
    // refused.
    if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
    if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace ksim
