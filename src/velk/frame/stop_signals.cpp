#include "velk/frame/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Written by the handler, read by the command's thread: a lock-free atomic is safe for both.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction previous_int;
struct sigaction previous_term;
struct sigaction previous_pipe;

void set_action(int signal, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, previous);
}

// Only async-signal-safe calls here: an atomic store and sigaction. The interrupted code may
// be about to read errno.
void record(int signal) {
    const int saved_errno = errno;
    int none = 0;
    received_signal.compare_exchange_strong(none, signal);
    set_action(SIGINT, SIG_DFL, nullptr);
    set_action(SIGTERM, SIG_DFL, nullptr);
    errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals() {
    received_signal = 0;
    set_action(SIGINT, record, &previous_int);
    set_action(SIGTERM, record, &previous_term);
    set_action(SIGPIPE, SIG_IGN, &previous_pipe);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
}

std::string StopSignals::received() {
    switch (received_signal.load()) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "";
    }
}

int StopSignals::exit_status() {
    const int signal = received_signal.load();
    return signal == 0 ? 0 : 128 + signal;
}
