// Every fixed wait of the tool goes through here, so tests of retry logic need not wait.
#pragma once

#include <functional>

namespace velk {

void sleep_ms(unsigned ms);

// Replaces what sleep_ms does (nullptr restores the real sleep); returns the previous hook.
using SleepHook = std::function<void(unsigned ms)>;
SleepHook set_sleep_hook(SleepHook hook);

}  // namespace velk
