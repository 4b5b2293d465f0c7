/*
 * Tracks when delivered values and accepted intervals last changed, and gives a verdict from those
 * times at each call.
 */
#include "velk/daq/stream_watch.h"

StreamWatch::StreamWatch(Clock::time_point start) : quiet_since(start), interval_at(start) {}

StreamWatch::Verdict StreamWatch::check(Clock::time_point now, const Counters& c) {
    if (c.values != last.values) quiet_since = now;
    if (c.intervals != last.intervals) {
        interval_at = now;
        at_interval = c;
    }
    last = c;
    // All three must hold; a stream with no new bytes or no new errors is only slow.
    if (now - interval_at >= stall_limit && c.bytes > at_interval.bytes &&
        c.errors > at_interval.errors)
        return Verdict::unreadable;
    if (now - quiet_since >= report_interval) {
        quiet_since = now;
        return Verdict::report;
    }
    return Verdict::fine;
}
