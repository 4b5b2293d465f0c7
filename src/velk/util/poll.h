// Waiting for something the hardware reaches on its own time. Time is counted in the pauses
// slept through sleep_ms, so a test's sleep hook makes a wait instant, time-out included.
#pragma once

#include <functional>

namespace velk {

// Checks condition and, while it is false, pauses pause_ms (at least 1) and checks again, until
// the pauses add up to patience_ms; the last check follows the last pause. Returns whether the
// condition became true.
bool poll_until(const std::function<bool()>& condition, unsigned pause_ms, unsigned patience_ms);

}  // namespace velk
