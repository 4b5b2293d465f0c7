/*
 * Checks before sleeping, so a true condition costs no pause; pause 100 with patience 250 checks
 * at 0, 100, 200 and 300.
 */
#include "velk/util/poll.h"

#include <algorithm>

#include "velk/util/sleep.h"

namespace velk {

bool poll_until(const std::function<bool()>& condition, unsigned pause_ms, unsigned patience_ms) {
    const unsigned pause = std::max(1u, pause_ms);
    for (unsigned long long waited = 0;; waited += pause) {
        if (condition()) return true;
        if (waited >= patience_ms) return false;
        sleep_ms(pause);
    }
}

}  // namespace velk
