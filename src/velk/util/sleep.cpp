/*
 * A single static hook, when set, replaces the thread sleep; set_sleep_hook swaps a new one in and
 * returns the old for restoring.
 */
#include "velk/util/sleep.h"

#include <chrono>
#include <thread>

namespace velk {

namespace {
SleepHook& hook_slot() {
    static SleepHook hook;
    return hook;
}
}  // namespace

void sleep_ms(unsigned ms) {
    if (const auto& hook = hook_slot()) {
        hook(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SleepHook set_sleep_hook(SleepHook hook) {
    std::swap(hook_slot(), hook);
    return hook;
}

}  // namespace velk
