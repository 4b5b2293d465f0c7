// The TDC's event files as the tests read them, and the emulator's truth about the hits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

// The default board's Liberal TDC passes its calibration from 190 MHz with -v 30: the tests
// calibrate there.
constexpr double calibrated_mhz = 190;

struct CalibratedEvent {
    uint64_t number = 0;
    unsigned channel = 0;
    int64_t timestamp_ps = 0;
    int64_t width_ps = 0;
};

struct EventFile {
    std::string header;
    std::vector<CalibratedEvent> events;
    std::vector<std::string> lines;  // every line after the header, as written
};

// A calibrated event file: "<evt>\t<channel>\t<timestamp in 15>\t<width>" per line.
EventFile read_calibrated_events(const std::string& path);

// One hit the emulated TDC sent: `tdc-hits` columns channel, true rise and width (ps), the raw
// word and the source ("single", or "shared:<slot>" for the pulse two cabled boards share).
struct TrueHit {
    unsigned channel = 0;
    double rise_ps = 0;
    double width_ps = 0;
    uint64_t word = 0;
    std::string source;
    double jitter_ps = 0;  // this board's on a shared pulse
};
// The last n (fewer if fewer were sent), oldest first.
std::vector<TrueHit> true_hits(const SimDaemon& sim, unsigned board, size_t n);

// The true widths of every fine code of one channel edge at f MHz (`tdc-bins`).
std::vector<double> true_bin_widths(const SimDaemon& sim, unsigned board, unsigned channel,
                                    bool falling, double f);

// The RMS error of a time measured by bins of these widths, each taking the events that fall
// into it and giving its centre: sqrt(sum w^3 / (12 sum w)).
double quantisation_limit(const std::vector<double>& widths);

// The events of one channel matched in order with the hits the emulator sent on it: the index
// of the hit that matches each event's first one, found by the sequence of the gaps between
// consecutive timestamps (unique for random pulse times). -1 when none matches.
long align_with_truth(const std::vector<double>& measured_ps, const std::vector<double>& true_ps);

struct Residuals {
    double offset = 0;  // mean of measured - true
    double rms = 0;     // of what remains after the offset
    double max_abs = 0;
};
Residuals residuals(const std::vector<double>& measured, const std::vector<double>& truth);
