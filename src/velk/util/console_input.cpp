/*
 * Waits for a byte on standard input or a stop request: poll_until checks both every 100 ms with a
 * patience of UINT_MAX, then a one-byte read tells a keypress from the end of input.
 */
#include "velk/util/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "velk/util/poll.h"

namespace velk {

namespace {

constexpr unsigned check_interval_ms = 100;

bool input_waiting() {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // A hang-up or an invalid descriptor is input too: the read then reports the end.
    return ::poll(&in, 1, 0) != 0;
}

}  // namespace

EnterWait wait_for_enter(const std::function<std::string()>& stop_request) {
    bool stopped = false;
    for (;;) {
        velk::poll_until(
            [&] {
                stopped = !stop_request().empty();
                return stopped || input_waiting();
            },
            check_interval_ms, UINT_MAX);
        if (stopped) return EnterWait::stopped;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return EnterWait::pressed;
        // EINTR or EAGAIN goes back to waiting; any other errno counts as the end of input.
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) return EnterWait::end_of_input;
    }
}

}  // namespace velk
