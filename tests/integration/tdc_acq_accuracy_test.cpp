// Calibrated timestamps and widths of `tdc_acq` against the true hit times of the emulated TDC:
// after removing one constant offset per channel, what remains is the quantisation of the
// delay line's bins (plus the calibration's own error), across the coarse counter's wraps.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <map>

#include "harness.h"
#include "tdc_event_files.h"

namespace {

constexpr double period_ps = 1e6 / calibrated_mhz;
// The default board's coarse counter has 26 bits.
constexpr double wrap_ps = double(uint64_t{1} << 26) * period_ps;
// The calibration's bin centres come from a million events per channel: they add a little to
// the quantisation limit of the true bins.
constexpr double allowed_excess = 1.25;

struct Channel {
    std::vector<double> timestamps;
    std::vector<double> widths;
};

std::map<unsigned, Channel> by_channel(const EventFile& file) {
    std::map<unsigned, Channel> channels;
    for (const CalibratedEvent& e : file.events) {
        channels[e.channel].timestamps.push_back(double(e.timestamp_ps));
        channels[e.channel].widths.push_back(double(e.width_ps));
    }
    return channels;
}

std::map<unsigned, Channel> by_channel(const std::vector<TrueHit>& hits) {
    std::map<unsigned, Channel> channels;
    for (const TrueHit& h : hits) {
        channels[h.channel].timestamps.push_back(h.rise_ps);
        channels[h.channel].widths.push_back(h.width_ps);
    }
    return channels;
}

TEST(TdcAcqAccuracyTest, CalibratedTimesMatchTheTrueHitsAcrossCounterWraps) {
    TempDir profiles;
    // The emulator keeps every hit of the run for the comparison.
    std::ofstream(profiles.file("board.profile")) << "base = default\nhit_log_capacity = 1048576\n";
    SimDaemon sim({"--profile", profiles.file("board.profile")});
    // Four channels and the user writers: six million values give each channel about a million.
    const RunResult calib =
        sim.kstx({"tdc_calib", "-r", "190", "190", "-e", "6000000", "-v", "30", "-o", "cal.txt"});
    ASSERT_EQ(calib.status, 0) << calib.out;
    const RunResult r = sim.kstx({"tdc_acq", "-i", "cal.txt", "-e", "1000000", "-o", "ev.txt"});
    ASSERT_EQ(r.status, 0) << r.out;

    const EventFile file = read_calibrated_events(sim.dir().file("ev.txt"));
    ASSERT_GT(file.events.size(), 500000u);
    // The hits sent after the last event read, before the DAQ stopped, come on top.
    const auto measured = by_channel(file);
    const auto truth = by_channel(true_hits(sim, 0, file.events.size() + 100000));
    ASSERT_EQ(measured.size(), 4u);
    for (const auto& [c, events] : measured) {
        SCOPED_TRACE("channel " + std::to_string(c));
        ASSERT_EQ(truth.count(c), 1u);
        const Channel& hits = truth.at(c);
        const long start = align_with_truth(events.timestamps, hits.timestamps);
        ASSERT_GE(start, 0);
        const size_t n = events.timestamps.size();
        ASSERT_LE(start + n, hits.timestamps.size());
        const std::vector<double> rises(hits.timestamps.begin() + start,
                                        hits.timestamps.begin() + start + long(n));
        const std::vector<double> widths(hits.widths.begin() + start,
                                         hits.widths.begin() + start + long(n));
        // The run spans at least one wrap of the coarse counter.
        EXPECT_LT(std::floor(rises.front() / wrap_ps), std::floor(rises.back() / wrap_ps));

        const double rise_limit =
            quantisation_limit(true_bin_widths(sim, 0, c, false, calibrated_mhz));
        const double fall_limit =
            quantisation_limit(true_bin_widths(sim, 0, c, true, calibrated_mhz));
        const Residuals time = residuals(events.timestamps, rises);
        EXPECT_LE(time.rms, allowed_excess * rise_limit) << "quantisation limit " << rise_limit;
        EXPECT_LT(time.max_abs, period_ps);
        // A width combines both edges' bins.
        const double width_limit = std::hypot(rise_limit, fall_limit);
        const Residuals width = residuals(events.widths, widths);
        EXPECT_LE(width.rms, allowed_excess * width_limit) << "quantisation limit " << width_limit;
        EXPECT_LT(width.max_abs, period_ps);
        std::cout << "channel " << c << ": " << n << " events, timestamp RMS " << time.rms
                  << " ps (limit " << rise_limit << "), width RMS " << width.rms << " ps (limit "
                  << width_limit << ")\n";
    }
}

}  // namespace
