// Watches a decoding run from its wait loop, so that a stream that cannot be decoded neither
// runs in silence nor runs forever: while no value is delivered it asks for a report line at a
// fixed interval, and once no checkpoint interval was accepted for stall_limit while bytes kept
// arriving and the decoder kept losing its place, it declares the stream unreadable. A slow but
// sound stream, whose intervals take long to fill, loses nothing and is never declared so.
#pragma once

#include <chrono>
#include <cstdint>

class StreamWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds report_interval{3};
    static constexpr std::chrono::seconds stall_limit{10};

    struct Counters {
        uint64_t bytes = 0;      // received
        uint64_t errors = 0;     // resynchronisations
        uint64_t intervals = 0;  // checkpoint intervals accepted
        uint64_t values = 0;     // delivered
    };

    enum class Verdict { fine, report, unreadable };

    explicit StreamWatch(Clock::time_point start);

    Verdict check(Clock::time_point now, const Counters& counters);

  private:
    Counters last;
    // The last delivered value, or the last report line, whichever came later.
    Clock::time_point quiet_since;
    // The last accepted interval, with the counters then.
    Clock::time_point interval_at;
    Counters at_interval;
};
