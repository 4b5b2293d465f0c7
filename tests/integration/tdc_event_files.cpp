/*
 * Reads the calibrated event files the TDC writes, asks the emulator for the hits it sent and the
 * true bin widths, and measures how far the times in a file stray from the truth.
 * `align_with_truth` finds where a channel's measured timestamps start in the true sequence, so
 * the two can be paired for `residuals`. `quantisation_limit` gives the error that the bin widths
 * alone would cause.
 */
#include "tdc_event_files.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <sstream>

EventFile read_calibrated_events(const std::string& path) {
    EventFile file;
    const std::vector<std::string> lines = lines_of(read_file(path));
    // An empty file gives an empty header and no events.
    if (lines.empty()) return file;
    file.header = lines.front();
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        CalibratedEvent e;
        // Fields that fail to parse keep their zero defaults, and the raw line is still stored.
        fields >> e.number >> e.channel >> e.timestamp_ps >> e.width_ps;
        file.events.push_back(e);
        file.lines.push_back(lines[i]);
    }
    return file;
}

std::vector<TrueHit> true_hits(const SimDaemon& sim, unsigned board, size_t n) {
    // One answer holds at most this many: pages from the newest back.
    constexpr size_t page = 131072;
    std::vector<std::vector<TrueHit>> pages;
    // Each request takes at most one page, counted back from the newest. For example, n = 200000
    // asks for 131072 hits at offset 0, then 68928 hits at offset 131072.
    for (size_t older = 0; older < n; older += page) {
        const size_t count = std::min(page, n - older);
        const std::string text = sim.ctl("tdc-hits " + std::to_string(board) + " " +
                                         std::to_string(count) + " " + std::to_string(older));
        std::vector<TrueHit> hits;
        for (const std::string& line : lines_of(text)) {
            std::istringstream fields(line);
            TrueHit h;
            std::string word;
            double source_ps = 0;
            fields >> h.channel >> h.rise_ps >> h.width_ps >> word >> h.source >> source_ps >>
                h.jitter_ps;
            // The raw word column is read as hexadecimal.
            h.word = std::strtoull(word.c_str(), nullptr, 16);
            hits.push_back(h);
        }
        // A short page means no older hits exist, so later pages would be empty.
        const bool last_page = hits.size() < count;
        pages.push_back(std::move(hits));
        if (last_page) break;
    }
    std::vector<TrueHit> all;
    // Pages were fetched newest first, so walking them in reverse puts the oldest page first.
    for (auto p = pages.rbegin(); p != pages.rend(); ++p)
        all.insert(all.end(), p->begin(), p->end());
    return all;
}

std::vector<double> true_bin_widths(const SimDaemon& sim, unsigned board, unsigned channel,
                                    bool falling, double f) {
    std::ostringstream command;
    command << "tdc-bins " << board << " " << channel << (falling ? " fall " : " rise ") << f;
    std::vector<double> widths;
    for (const std::string& line : lines_of(sim.ctl(command.str())))
        widths.push_back(std::strtod(line.c_str() + line.find(' ') + 1, nullptr));
    return widths;
}

double quantisation_limit(const std::vector<double>& widths) {
    double cubes = 0;
    double sum = 0;
    for (double w : widths) {
        cubes += w * w * w;
        sum += w;
    }
    // Bins that all have width w give sqrt(n·w³ / (12·n·w)) = w/√12. An empty list or a zero total
    // gives 0.
    return sum > 0 ? std::sqrt(cubes / (12 * sum)) : 0;
}

long align_with_truth(const std::vector<double>& measured_ps, const std::vector<double>& true_ps) {
    // Gaps between pulses are microseconds of random length; twenty of them within a
    // nanosecond each single out one place.
    constexpr size_t gaps = 20;
    constexpr double tolerance_ps = 1000;
    // Comparing twenty gaps needs at least twenty-one timestamps on each side.
    if (measured_ps.size() <= gaps || true_ps.size() <= gaps) return -1;
    // The first j whose twenty gaps all agree with the measured ones wins.
    for (size_t j = 0; j + gaps < true_ps.size(); ++j) {
        bool same = true;
        for (size_t i = 0; same && i < gaps; ++i)
            same = std::abs((measured_ps[i + 1] - measured_ps[i]) -
                            (true_ps[j + i + 1] - true_ps[j + i])) < tolerance_ps;
        if (same) return static_cast<long>(j);
    }
    return -1;
}

Residuals residuals(const std::vector<double>& measured, const std::vector<double>& truth) {
    Residuals r;
    const size_t n = std::min(measured.size(), truth.size());
    if (n == 0) return r;
    // Only the first n pairs count. The mean difference is removed before computing rms and
    // max_abs.
    for (size_t i = 0; i < n; ++i) r.offset += measured[i] - truth[i];
    r.offset /= double(n);
    double squares = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = measured[i] - truth[i] - r.offset;
        squares += e * e;
        r.max_abs = std::max(r.max_abs, std::abs(e));
    }
    r.rms = std::sqrt(squares / double(n));
    return r;
}
