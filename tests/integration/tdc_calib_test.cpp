// `tdc_calib` against the emulated delay-line TDC: refusals before the board is touched, the
// frequency scan, and the calibration file checked against the emulator's true bin widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <sstream>
#include <tuple>

#include "harness.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;
using Widths = std::vector<double>;

// The emulator's true width of every fine code of one channel edge at f MHz.
Widths true_widths(const SimDaemon& sim, unsigned channel, bool falling, double f) {
    Widths widths;
    std::ostringstream command;
    command << "tdc-bins 0 " << channel << (falling ? " fall " : " rise ") << f;
    for (const std::string& line : lines_of(sim.ctl(command.str())))
        widths.push_back(std::strtod(line.c_str() + line.find(' ') + 1, nullptr));
    return widths;
}

// Every edge of every channel at f MHz: table 2c rising, 2c + 1 falling.
std::vector<Widths> true_tables(const SimDaemon& sim, unsigned channels, double f) {
    std::vector<Widths> tables;
    for (unsigned t = 0; t < 2 * channels; ++t)
        tables.push_back(true_widths(sim, t / 2, t % 2 == 1, f));
    return tables;
}

// The smallest summed width of an overlap region (code groups 0, 2, 4, 6 of 32 codes).
double true_overlap(const std::vector<Widths>& tables) {
    double overlap = 1e9;
    for (const Widths& w : tables)
        for (size_t g = 0; g < 8; g += 2)
            overlap = std::min(overlap,
                               std::accumulate(w.begin() + 32 * g, w.begin() + 32 * (g + 1), 0.0));
    return overlap;
}

// Leading codes whose cumulative width stays under half a percent of the period.
unsigned true_clearance(const std::vector<Widths>& tables, double f) {
    unsigned clearance = 1000;
    for (const Widths& w : tables) {
        unsigned z = 0;
        double sum = 0;
        for (size_t k = 0; k < w.size(); ++k) {
            sum += w[k];
            if (sum < 0.005 * 1e6 / f) z = static_cast<unsigned>(k + 1);
        }
        clearance = std::min(clearance, z);
    }
    return clearance;
}

// The frequencies the scan set, from its "Setting <f> MHz. M/N = ..." lines.
std::vector<double> scanned_frequencies(const Lines& messages) {
    std::vector<double> frequencies;
    for (const std::string& m : messages)
        if (m.rfind("Setting ", 0) == 0 && m.find(" MHz. M/N = ") != std::string::npos)
            frequencies.push_back(std::strtod(m.c_str() + 8, nullptr));
    return frequencies;
}

struct CalibrationFile {
    std::map<std::string, std::string> header;
    Lines table_header;
    std::vector<std::vector<long>> rows;  // code, then one value per table
};

CalibrationFile read_calibration(const std::string& path) {
    CalibrationFile file;
    for (const std::string& line : lines_of(read_file(path))) {
        if (line.rfind("#FINE\t", 0) == 0) {
            file.table_header.push_back(line);
        } else if (line[0] == '#') {
            const size_t eq = line.find('=');
            file.header[line.substr(0, eq)] = line.substr(eq + 1);
        } else {
            std::vector<long> row;
            std::istringstream fields(line);
            for (long v = 0; fields >> v;) row.push_back(v);
            file.rows.push_back(row);
        }
    }
    return file;
}

// Every entry lies within one bin of the true centre of its code: the file's value is the
// truncated centre, so one ps more is allowed.
void expect_centres_match_truth(const CalibrationFile& file, const std::vector<Widths>& truth) {
    ASSERT_EQ(file.rows.size(), truth[0].size());
    for (size_t t = 0; t < truth.size(); ++t) {
        const double mean_bin =
            std::accumulate(truth[t].begin(), truth[t].end(), 0.0) / double(truth[t].size());
        double edge = 0;
        int wrong = 0;
        for (size_t k = 0; k < truth[t].size(); ++k) {
            const double centre = edge + truth[t][k] / 2;
            edge += truth[t][k];
            ASSERT_EQ(file.rows[k].size(), truth.size() + 1);
            const double tolerance = std::max(mean_bin, truth[t][k]) + 1;
            if (std::abs(double(file.rows[k][t + 1]) - centre) > tolerance && wrong++ < 5)
                ADD_FAILURE() << "table " << t << " code " << k << ": " << file.rows[k][t + 1]
                              << " ps, true centre " << centre << " ps";
        }
    }
}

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
            {with({"-r", "100"}),
             "The TDC sampling frequency range needs two values (<min> "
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

// The default board's Liberal TDC: the scan goes up in 10 MHz steps and stops at the first
// frequency whose smallest overlap reaches -v; the file holds that frequency and the true bin
// centres there. A third of the values are the user writers'; a million values leave each
// channel edge enough events that the centres of 256 codes stay within one bin.
TEST(TdcCalibTest, LiberalScanStopsAtTheFirstPassingFrequencyWithTheTrueCentres) {
    SimDaemon sim;
    constexpr double limit = 30;
    // The scan's expected end from the truth, with room for the measurement's noise.
    double expected = 0;
    for (double f = 100; f <= 300 && expected == 0; f += 10)
        if (true_overlap(true_tables(sim, 4, f)) >= limit) expected = f;
    ASSERT_GT(expected, 100);
    ASSERT_GE(true_overlap(true_tables(sim, 4, expected)), limit + 10);
    ASSERT_LE(true_overlap(true_tables(sim, 4, expected - 10)), limit - 10);

    const RunResult r = sim.kstx(
        calib({"-r", "100", "300", "-t", "10", "-e", "1000000", "-o", "cal.txt", "-v", "30"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines messages = log_messages(r.out);
    std::vector<double> steps;
    for (double f = 100; f <= expected; f += 10) steps.push_back(f);
    EXPECT_EQ(scanned_frequencies(messages), steps);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "  - Result           : FAIL"),
              std::ptrdiff_t(steps.size() - 1));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "  - Result           : SUCCESS"), 1);
    EXPECT_EQ(log_messages(r.out, "EF"), Lines{});

    const CalibrationFile file = read_calibration(sim.dir().file("cal.txt"));
    std::ostringstream f;
    f << expected;
    const std::map<std::string, std::string> geometry{
        {"#TDC_IMPLEMENTATION", "LIBERAL"},
        {"#N_TDC_CHANNELS", "4"},
        {"#COARSE_TIMESTAMP_BITS", "26"},
        {"#COARSE_WIDTH_BITS", "8"},
        {"#FINE_BITS", "8"},
        {"#REFCLK_FREQUENCY_MHZ", "60"},
        {"#PLLOUT_FREQUENCY_MHZ", f.str()},
        {"#FIRMWARE", "KSX_TDC_DAQ_CRT"},
        {"#GIT_VERSION", "6fd8e6e9"},
        {"#SERIAL_NUMBER", "KX0001"},
    };
    for (const auto& [key, value] : geometry) EXPECT_EQ(file.header.at(key), value) << key;
    EXPECT_EQ(file.header.size(), 18u);
    EXPECT_EQ(file.table_header,
              Lines{"#FINE\tCH_0_R\tCH_0_F\tCH_1_R\tCH_1_F\tCH_2_R\tCH_2_F\tCH_3_R\tCH_3_F\t"});
    expect_centres_match_truth(file, true_tables(sim, 4, expected));
}

// The Conservative TDC: clearance, largest bin and spread decide; 64 codes per edge.
TEST(TdcCalibTest, ConservativeScanStopsAtTheFirstPassingFrequencyWithTheTrueCentres) {
    SimDaemon sim({"--profile", "tdc_conservative"});
    auto passes = [&](double f) {
        const std::vector<Widths> truth = true_tables(sim, 4, f);
        double widest = 0;
        for (const Widths& w : truth)
            widest = std::max(widest, *std::max_element(w.begin(), w.end()));
        return true_clearance(truth, f) >= 1 && widest <= 200;
    };
    double expected = 0;
    for (double f = 100; f <= 300 && expected == 0; f += 10)
        if (passes(f)) expected = f;
    ASSERT_GT(expected, 100);

    const RunResult r = sim.kstx(
        calib({"-r", "100", "300", "-t", "10", "-e", "200000", "-o", "cal.txt", "-i", "1"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines messages = log_messages(r.out);
    std::vector<double> steps;
    for (double f = 100; f <= expected; f += 10) steps.push_back(f);
    EXPECT_EQ(scanned_frequencies(messages), steps);
    EXPECT_EQ(log_messages(r.out, "EF"), Lines{});

    const CalibrationFile file = read_calibration(sim.dir().file("cal.txt"));
    EXPECT_EQ(file.header.at("#TDC_IMPLEMENTATION"), "CONSERVATIVE");
    EXPECT_EQ(file.header.at("#FINE_BITS"), "6");
    EXPECT_EQ(file.header.count("#CLEARANCE_DELAY_TAPS"), 1u);
    expect_centres_match_truth(file, true_tables(sim, 4, expected));
}

// No step passes: the failure lines, status 0, and no file.
TEST(TdcCalibTest, ARangeBelowThePassingFrequencyEndsWithoutAFile) {
    SimDaemon sim;
    const RunResult r = sim.kstx(
        calib({"-r", "100", "120", "-t", "10", "-e", "20000", "-o", "cal.txt", "-v", "30"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(scanned_frequencies(log_messages(r.out)), (std::vector<double>{100, 110, 120}));
    EXPECT_EQ(log_messages(r.out, "EF"),
              (Lines{"Unable to calibrate TDC channel(s). Possible reasons:",
                     " - Maximum frequency too low (current: 120 MHz).",
                     " - Minimum FCS orverlap too high (current: 30 ps)."}));
    EXPECT_EQ(read_file(sim.dir().file("cal.txt")), "");
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

// -J writes each step's bin widths, -D dumps each step's stream, both named by the frequency.
TEST(TdcCalibTest, EachStepWritesItsBinWidthsAndRawDump) {
    SimDaemon sim;
    const RunResult r = sim.kstx(calib(
        {"-r", "180", "190", "-e", "100000", "-o", "cal.txt", "-v", "30", "-J", "-D", "raw"}));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"180", "190"}) {
        const Lines bins =
            lines_of(read_file(sim.dir().file(std::string("tdc_calib_bins_") + f + "mhz.txt")));
        ASSERT_EQ(bins.size(), 257u) << f;
        EXPECT_EQ(bins[0],
                  "#BIN\tCH_0_R\tCH_0_F\tCH_1_R\tCH_1_F\tCH_2_R\tCH_2_F\tCH_3_R\tCH_3_F\t");
        EXPECT_FALSE(read_file(sim.dir().file(std::string("raw_") + f + "mhz.txt")).empty()) << f;
    }
}

// A firmware without a TDC, and a PLL that does not lock, end the command before any step.
TEST(TdcCalibTest, NoTdcAndAnUnlockedPllAbort) {
    {
        SimDaemon sim({"--profile", "no_tdc"});
        const RunResult r =
            sim.kstx(calib({"-r", "100", "200", "-e", "1000", "-o", "cal.txt", "-v", "30"}));
        EXPECT_EQ(r.status, 1);
        const Lines errors = log_messages(r.out, "EF");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(),
                  "The VELK Firmware running on the FPGA does not implement TDC "
                  "capability! Please, upgrade the Firmware");
        EXPECT_EQ(errors.back(), "Exception: Aborting...");
        EXPECT_EQ(errors.size(), 3u);
        EXPECT_EQ(read_file(sim.dir().file("cal.txt")), "");
    }
    SimDaemon sim;
    sim.ctl("pll-unlock 0 on");
    const RunResult r =
        sim.kstx(calib({"-r", "100", "200", "-e", "1000", "-o", "cal.txt", "-v", "30"}));
    EXPECT_EQ(r.status, 1);
    const Lines errors = log_messages(r.out, "EF");
    for (const char* line :
         {" - PLL Locked        : No", "The TDC PLL is not locked. Possible causes:",
          " 1) The CRT UTP cable is connected and not damaged.", "Exception: Aborting..."})
        EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << line;
    EXPECT_EQ(scanned_frequencies(log_messages(r.out)), std::vector<double>{});
    EXPECT_EQ(read_file(sim.dir().file("cal.txt")), "");
}

// SIGINT or SIGTERM during a step ends the scan through the clean stop: no calibration file,
// the board quiet as a normal end leaves it (DAQ, PLL and clock off), and a record of the stop.
TEST(TdcCalibTest, SignalEndsTheScanWithoutAFile) {
    for (const auto& [signal, name, status] :
         {std::tuple{SIGINT, "SIGINT", 130}, std::tuple{SIGTERM, "SIGTERM", 143}}) {
        SCOPED_TRACE(name);
        SimDaemon sim;
        auto run = sim.start_kstx(calib(
            {"-r", "100", "300", "-e", "100000000", "-s", "100", "-o", "cal.txt", "-v", "30"}));
        ASSERT_TRUE(shows(*run, "kEvt/s"));
        run->send_signal(signal);
        const RunResult r = run->finish();
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_EQ(log_messages(r.out, "W"),
                  (Lines{std::string("Acquisition interrupted by ") + name,
                         std::string("TDC calibration interrupted by ") + name +
                             ": no calibration file written"}));
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{});
        EXPECT_FALSE(std::filesystem::exists(sim.dir().file("cal.txt")));
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
        EXPECT_TRUE(has_line(lines_of(sim.ctl("tdc-pll 0")), "enabled 0"));
        EXPECT_EQ(json_value(sim.dir().file("cal.txt.run.json"),
                             "r['interrupted_by'], r['exit_status'], r['summary']"),
                  std::string(name) + " " + std::to_string(status) + " {}");
    }
}

}  // namespace
