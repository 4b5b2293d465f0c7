// SIGINT and SIGTERM end a streaming command cleanly. While a StopSignals lives, the two signals
// are only recorded; the command asks at its waits whether one came, stops the board and
// reports, and the program then exits with 128 + the signal's number. The first signal gives
// both back their default action, so a second one ends the process at once.
// A reader that closes its end of the output pipe (`| head`) must not kill the process before
// the board is stopped either: SIGPIPE is ignored meanwhile, so the write fails with EPIPE and
// ends the run as any failed write does.
#pragma once

#include <string>

class StopSignals {
  public:
    // Installs the handlers and forgets a signal recorded before.
    StopSignals();
    // Restores the handlers found at construction; the record stays.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // "SIGINT" or "SIGTERM" once one came, else "".
    static std::string received();
    // 128 + the number of the signal that came (130, 143), 0 when none came.
    static int exit_status();
};
