// The TDC commands' option limits: the minimum pulse width the firmware's 8-bit cycle count can
// hold at a frequency, and the channel flags completed to the TDC's channels.
#include "velk/cmd/tdc_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "thrown_by.h"
#include "usb_log_capture.h"

namespace {

TEST(TdcLimitsTest, MinimumPulseWidthFitsTheFirmwaresCycleCount) {
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    struct Case {
        double width_ns;
        double mhz;
        bool fits;
        const char* fatal;
    };
    const Case cases[] = {
        {0, 190, true, nullptr},
        {1020, 250, true, nullptr},  // 255 cycles
        {1024, 250, false, "Minimum pulse width too high! Maximum configurable value is 1020 ns."},
        // 65636 cycles: kept in 16 bits it would be 100 and pass.
        {262544, 250, false,
         "Minimum pulse width too high! Maximum configurable value is 1020 ns."},
        // Whole cycles count: 1347 ns are 255.9 cycles, configured as 255.
        {1347, 190, true, nullptr},
        {1348, 190, false,
         "Minimum pulse width too high! Maximum configurable value is 1342.11 ns."},
    };
    for (const Case& c : cases) {
        UsbLogCapture logs;
        EXPECT_EQ(tdc_limits::min_pwidth_fits(c.width_ns, c.mhz), c.fits) << c.width_ns;
        const std::vector<std::string> fatal = logs.at(el::Level::Fatal);
        EXPECT_EQ(fatal, c.fatal ? std::vector<std::string>{c.fatal} : std::vector<std::string>{})
            << c.width_ns;
    }
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_NE(thrown_by([&] { tdc_limits::check_min_pwidth_value(bad); }), "") << bad;
}

TEST(TdcLimitsTest, ChannelFlagsCoverEveryChannel) {
    using Flags = std::vector<int16_t>;
    EXPECT_EQ(tdc_limits::channel_flags({}, 4), (Flags{1, 1, 1, 1}));
    EXPECT_EQ(tdc_limits::channel_flags({1, 0, 1}, 4), (Flags{1, 0, 1, 0}));
    EXPECT_EQ(tdc_limits::channel_flags({0, 0, 0, 2}, 4), (Flags{0, 0, 0, 2}));
    EXPECT_EQ(thrown_by([] {
                  tdc_limits::channel_flags({1, 1, 1, 1, 1}, 4);
              }),
              "The TDC has 4 channels: -E takes at most 4 flags, not 5");
}

}  // namespace
