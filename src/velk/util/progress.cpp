/*
 * Reports a running count by redrawing the status line or, where none can be drawn, as log lines
 * or not at all. update throttles to 200 ms on a terminal or log_interval elsewhere; finish always
 * shows and ends the line; both go through show, which formats with line.
 */
#include "velk/util/progress.h"

#include <easylogging++.h>

#include <cstdio>

#include "velk/util/status_line.h"

namespace velk {

namespace {

// A terminal line is redrawn at most this often.
constexpr std::chrono::milliseconds redraw_interval{200};

// Whole units from 100 on, three significant digits below (an erase goes at 0.5 sectors/s).
std::string rate_text(double rate) {
    char text[32];
    // E.g. 0.5 gives "0.5" and 1234.6 gives "1235".
    std::snprintf(text, sizeof text, rate >= 100 ? "%.0f" : "%.3g", rate);
    return text;
}

}  // namespace

Progress::Progress(std::string what, uint64_t total, std::string unit, Elsewhere elsewhere)
    : what(std::move(what)),
      total(total),
      unit(std::move(unit)),
      terminal(status_line::available()),
      elsewhere(elsewhere),
      start(std::chrono::steady_clock::now()),
      last_shown(start) {}

std::string Progress::line(uint64_t done, double seconds) const {
    // With no time elapsed the rate is 0, and a total of 0 shows as 100 %.
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double percent = total > 0 ? 100.0 * static_cast<double>(done) / total : 100;
    char text[160];
    std::snprintf(text, sizeof text, "%s: %llu/%llu %s (%.0f %%), %s %s/s", what.c_str(),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                  unit.c_str(), percent, rate_text(rate).c_str(), unit.c_str());
    std::string result = text;
    // Time left is (total - done) / rate: 500 of 1000 bytes at 100 bytes/s adds ", 5 s left";
    // skipped at rate 0 or when done.
    if (rate > 0 && done < total) {
        std::snprintf(text, sizeof text, ", %.0f s left", static_cast<double>(total - done) / rate);
        result += text;
    }
    return result;
}

Progress::~Progress() {
    // Work cut short leaves its last line standing above what the command logs next.
    if (terminal) status_line::end();
}

void Progress::update(uint64_t done) {
    // With nothing to draw and nothing to log, the clock is not even read.
    if (!terminal && elsewhere == Elsewhere::nothing) return;
    const auto now = std::chrono::steady_clock::now();
    const auto due =
        terminal ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(redraw_interval)
                 : std::chrono::duration_cast<std::chrono::steady_clock::duration>(log_interval);
    // last_shown starts at construction, so the first line appears only once a full interval has
    // passed.
    if (now - last_shown < due) return;
    last_shown = now;
    show(done, seconds_so_far(), false);
}

void Progress::finish(uint64_t done) { show(done, seconds_so_far(), true); }

void Progress::finish(uint64_t done, double seconds) { show(done, seconds, true); }

double Progress::seconds_so_far() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Progress::show(uint64_t done, double seconds, bool last) {
    const std::string text = line(done, seconds);
    if (!terminal) {
        if (elsewhere == Elsewhere::log_lines) LOG(INFO) << text;
        return;
    }
    status_line::show(text);
    if (last) status_line::end();
}

}  // namespace velk
