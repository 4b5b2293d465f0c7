// An early end for the waits of the acquisition chain: a wait that is given a check asks it at
// this interval and ends when it answers true (the user interrupted the command, say).
#pragma once

#include <chrono>
#include <functional>

using StopCheck = std::function<bool()>;

inline constexpr std::chrono::milliseconds stop_check_interval{50};
