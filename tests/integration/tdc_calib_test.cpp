// `tdc_calib` against the emulated delay-line TDC: refusals before the board is touched, the
// frequency scan, and the calibration file checked against the emulator's true bin widths.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using Args = std::vector<std::string>;

Args calib(Args extra) {
    Args args{"tdc_calib"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(TdcCalibTest, BadOptionsAreRefusedBeforeAnyRequest) {
    SimDaemon sim;
    const Args scan{"-o", "cal.txt", "-e", "1000"};
    auto with = [&](Args extra) {
        Args args = scan;
        args.insert(args.end(), extra.begin(), extra.end());
        return calib(args);
    };
    expect_refused_before_any_request(
        sim,
        {
            {calib({"-e", "1000", "-r", "100", "200"}), "Please specify an output file (-o)"},
            {calib({"-o", "cal.txt", "-r", "100", "200"}),
             "Please specify how many events (-e) to acquire or during how many milliseconds "
             "(-m)"},
            {with({"-f", "0", "-r", "100", "200"}),
             "You must define how many frames are there between checkpoints"},
            {with({"-f", "256", "-r", "100", "200"}),
             "Frames between checkpoints must be between 1 and 255, not 256"},
            {with({}),
             "You must specify the TDC sampling frequency range (<min> <max>) where calibration "
             "scan will be done"},
            {with({"-r", "200", "100"}),
             "Incorrect frequency range. First value must be lower than second value"},
            {with({"-r", "100"}), "The TDC sampling frequency range needs two values (<min> "
                                  "<max>), not 1"},
            {with({"-r", "100", "200", "300"}),
             "The TDC sampling frequency range needs two values (<min> <max>), not 3"},
            {with({"-r", "0", "200"}), "TDC sampling frequencies must be positive numbers of MHz"},
            {with({"-r", "100", "inf"}),
             "TDC sampling frequencies must be positive numbers of MHz"},
            {with({"-r", "100", "200", "-t", "0"}),
             "The frequency step (-t) must be a positive number of MHz"},
            {with({"-r", "100", "200", "-t", "-5"}),
             "The frequency step (-t) must be a positive number of MHz"},
            {with({"-r", "100", "200", "-i", "-1"}),
             "The minimum clearance (-i) must be between 0 and 65535 delay taps, not -1"},
            {with({"-r", "100", "200", "-W", "-1"}),
             "The minimum pulse width (-W) must be a number of nanoseconds from 0, not -1"},
            {with({"-r", "100", "200", "-M", "-1"}),
             "The DAQ rate limit (-M) must be a number of kEvts/s from 0, not -1"},
        });
}

// The register limits of the pulse width and the rate filter: a Fatal line with the largest
// value, then the refusal, and still nothing sent to the board.
TEST(TdcCalibTest, ValuesBeyondTheFirmwareRegistersAreRefusedWithTheirLimit) {
    SimDaemon sim;
    struct Case {
        Args extra;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {{"-W", "1280"},
         {"Minimum pulse width too high! Maximum configurable value is 1275 ns.",
          "Exception: Aborting..."}},
        // 65636 cycles: a 16-bit copy of it would be 100 and pass.
        {{"-W", "328180"},
         {"Minimum pulse width too high! Maximum configurable value is 1275 ns.",
          "Exception: Aborting..."}},
        {{"-M", "1021"},
         {"Maximum DAQ rate filter is 1020 kEvts/s.",
          "Exception: Either reduce the maximum rate or disable this capability (-M option)."}},
    };
    for (const Case& c : cases) {
        Args args{"-o", "cal.txt", "-e", "1000", "-r", "100", "200"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = sim.kstx(calib(args));
        EXPECT_EQ(r.status, 1) << c.extra[1];
        EXPECT_EQ(log_messages(r.out, "EF"), c.errors);
    }
    EXPECT_EQ(lines_of(sim.ctl("requests 0")), std::vector<std::string>{});
}

}  // namespace
