// Progress of a long piece of work: done/total, rate and time left. On a terminal one line
// rewrites itself in place (the status line); in a log or a pipe either a plain log line comes
// at most every few seconds or, for work that logs its own progress lines, nothing: files get
// no control characters.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace velk {

class Progress {
  public:
    static constexpr std::chrono::seconds log_interval{5};

    // What shows where no status line can be drawn.
    enum class Elsewhere { log_lines, nothing };

    // `what` names the phase ("Erasing"), `unit` what is counted ("bytes").
    Progress(std::string what, uint64_t total, std::string unit,
             Elsewhere elsewhere = Elsewhere::log_lines);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Rates count from t, for work that really began after the reporter was made (a run's
    // reader start).
    void count_from(std::chrono::steady_clock::time_point t) { start = t; }
    // Work that will not be done after all (a search that ends early).
    void drop(uint64_t n) { total -= std::min(n, total); }
    // Reports `done` when the line is due.
    void update(uint64_t done);
    // Reports the final count and ends the line.
    void finish(uint64_t done);
    // The same, for work whose own clock says how long it took (an acquisition's data, without
    // its stop).
    void finish(uint64_t done, double seconds);

    // The line itself, for a count `done` after `seconds`.
    std::string line(uint64_t done, double seconds) const;

  private:
    void show(uint64_t done, double seconds, bool last);
    double seconds_so_far() const;

    std::string what;
    uint64_t total;
    std::string unit;
    bool terminal;
    Elsewhere elsewhere;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last_shown;
};

}  // namespace velk
