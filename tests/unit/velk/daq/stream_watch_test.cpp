/*
 * Feeds StreamWatch timed series of cumulative counter snapshots and checks the verdict of each
 * check. In these cases no report comes while values keep being delivered. Once 3 s pass without a
 * delivered value, a report comes, and at least 3 s separate one report from the next. When bytes
 * and errors keep arriving, 10 s without an accepted interval give unreadable. Each case builds a
 * fresh watch at a zero time point, so step times are offsets from the start of the run. The steps
 * of one case go in order to the same watch, which keeps its state between checks.
 */
#include "velk/daq/stream_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Verdict = StreamWatch::Verdict;
using Counters = StreamWatch::Counters;
using std::chrono::milliseconds;

// The counters at one check, from the start of the run on.
struct Step {
    // Offset from the watch's start, added to the zero time point when the check is made.
    milliseconds at;
    // Running totals since the start of the run, not increments, so no value falls from one step
    // to the next.
    Counters counters;
    Verdict verdict;
};

TEST(StreamWatchTest, ReportsWhileNothingIsDeliveredAndGivesUpOnAnUnreadableStream) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Steps one millisecond either side of a bound fix where it lies. In the second case 2999 ms
    // is fine and 3000 ms reports. In the fifth case the interval accepted at 9000 ms moves the 10
    // s bound to 9000 + 10000 = 19000, so 18999 only reports and 19000 is unreadable.
    const Case cases[] = {
        {"values flowing: no report, whatever the errors",
         {{milliseconds(1000), {1000, 1, 1, 100}, Verdict::fine},
          {milliseconds(3500), {5000, 2, 2, 200}, Verdict::fine},
          {milliseconds(6000), {9000, 3, 3, 300}, Verdict::fine},
          {milliseconds(12000), {19000, 9, 4, 400}, Verdict::fine}}},
        {"nothing decodable: reports every 3 s, unreadable after 10 s",
         {{milliseconds(2999), {1000, 5, 0, 0}, Verdict::fine},
          {milliseconds(3000), {1100, 6, 0, 0}, Verdict::report},
          {milliseconds(5999), {2000, 9, 0, 0}, Verdict::fine},
          {milliseconds(6000), {2100, 9, 0, 0}, Verdict::report},
          {milliseconds(9999), {3000, 12, 0, 0}, Verdict::report},
          {milliseconds(10000), {3100, 13, 0, 0}, Verdict::unreadable}}},
        {"a slow but sound stream is reported on, never given up",
         {{milliseconds(3000), {100, 0, 0, 0}, Verdict::report},
          {milliseconds(11000), {300, 0, 0, 0}, Verdict::report},
          {milliseconds(30000), {900, 0, 0, 0}, Verdict::report}}},
        {"a silent stream is left to the reader's own time-out",
         {{milliseconds(3000), {0, 1, 0, 0}, Verdict::report},
          {milliseconds(20000), {0, 1, 0, 0}, Verdict::report}}},
        {"an accepted interval starts the 10 s again",
         {{milliseconds(8000), {8000, 8, 0, 0}, Verdict::report},
          {milliseconds(9000), {9000, 8, 1, 0}, Verdict::fine},
          {milliseconds(18999), {19000, 18, 1, 0}, Verdict::report},
          {milliseconds(19000), {19001, 19, 1, 0}, Verdict::unreadable}}},
        {"the last value delivered starts the 3 s again",
         {{milliseconds(2000), {2000, 0, 1, 10}, Verdict::fine},
          {milliseconds(4999), {3000, 5, 1, 10}, Verdict::fine},
          {milliseconds(5000), {3100, 5, 1, 10}, Verdict::report}}},
    };
    // A new watch per case, so the time of one case's last report or accepted interval cannot leak
    // into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value-initialised time point (the clock's epoch), so that start + s.at is exactly the
        // step's offset.
        const StreamWatch::Clock::time_point start{};
        StreamWatch watch(start);
        for (const Step& s : c.steps) {
            // Names the step's millisecond offset in any failure, beside the case name traced
            // above.
            SCOPED_TRACE(s.at.count());
            EXPECT_EQ(watch.check(start + s.at, s.counters), s.verdict);
        }
    }
}

}  // namespace
