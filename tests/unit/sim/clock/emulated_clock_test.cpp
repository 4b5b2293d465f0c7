// The emulated clock: emulated time from the clock's start, scaled, and the scales people may
// give it.
#include "clock/emulated_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using ksim::EmulatedClock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Emulated time counts from the clock's construction and runs at scale times the host's elapsed
// time; for example 2.5 x 4 ms gives 10 ms, and 0.5 x 3 ms gives 1.5 ms.
TEST(SimEmulatedClock, RunsScaleTimesAsFastAsTheHostFromItsStart) {
    struct Case {
        double scale;
        nanoseconds host;
        nanoseconds emulated;
    };
    const Case cases[] = {
        {1, nanoseconds(123'456'789'012), nanoseconds(123'456'789'012)},  // exact at scale 1
        {2.5, milliseconds(4), milliseconds(10)},
        {1000, milliseconds(3), std::chrono::seconds(3)},
        {0.5, milliseconds(3), nanoseconds(1'500'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        // The host starts five hours past its epoch, so a zero reading shows the clock counts from
        // its own start and not from the host's epoch.
        auto host = EmulatedClock::HostClock::time_point(std::chrono::hours(5));
        // The clock reads the host through the given function, which captures host by reference,
        // so moving host moves the clock.
        const EmulatedClock clock(c.scale, [&] { return host; });
        EXPECT_EQ(clock.now().time_since_epoch(), nanoseconds(0));
        host += c.host;
        EXPECT_EQ(clock.now().time_since_epoch(), c.emulated);
        // at() converts a given host instant, so a point halfway through the interval maps to half
        // the emulated time.
        EXPECT_EQ(clock.at(host - c.host / 2).time_since_epoch(), c.emulated / 2);
    }
}

// At 1e9 a year of host time is about 3.2e25 ns, far past the int64 range, so the count must
// saturate at its maximum and not wrap.
TEST(SimEmulatedClock, StopsAtItsLastInstantInsteadOfOverflowing) {
    auto host = EmulatedClock::HostClock::time_point{};
    const EmulatedClock clock(1e9, [&] { return host; });
    host += std::chrono::hours(24 * 365);
    EXPECT_EQ(clock.now().time_since_epoch().count(), std::numeric_limits<int64_t>::max());
}

// Zero, a negative value, infinity and NaN each throw invalid_argument from the constructor.
TEST(SimEmulatedClock, RefusesAScaleThatIsNotAFiniteNumberAboveZero) {
    for (const double scale : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(scale);
        EXPECT_THROW(EmulatedClock{scale}, std::invalid_argument);
    }
}

// Only text that is wholly a finite decimal number above zero parses, exponents included; leading
// spaces, trailing letters, hex, the words inf and nan, and 1e999 (which overflows a double) all
// give nullopt.
TEST(SimEmulatedClock, TimeScaleTextIsAFiniteDecimalNumberAboveZero) {
    struct Case {
        const char* text;
        std::optional<double> scale;
    };
    const Case cases[] = {
        {"1", 1.0},
        {"2.5", 2.5},
        {"1e3", 1000.0},
        {"0.01", 0.01},
        {"0", std::nullopt},
        {"-2", std::nullopt},
        {"fast", std::nullopt},
        {"", std::nullopt},
        {"2x", std::nullopt},
        {" 2", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ksim::parse_time_scale(c.text), c.scale);
    }
}

}  // namespace
