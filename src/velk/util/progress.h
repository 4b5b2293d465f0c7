// Progress of a long piece of work: done/total, rate and time left. On a terminal one line
// rewrites itself in place; in a log or a pipe a plain log line comes at most every few
// seconds, so files get no control characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velk {

class Progress {
  public:
    static constexpr std::chrono::seconds log_interval{5};

    // `what` names the phase ("Erasing"), `unit` what is counted ("bytes").
    Progress(std::string what, uint64_t total, std::string unit);
    // Reports `done` when the line is due.
    void update(uint64_t done);
    // Reports the final count and ends the line.
    void finish(uint64_t done);

    // The line itself, for a count `done` after `seconds`.
    std::string line(uint64_t done, double seconds) const;

  private:
    void show(uint64_t done, bool last);

    std::string what;
    uint64_t total;
    std::string unit;
    bool terminal;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last_shown;
};

}  // namespace velk
