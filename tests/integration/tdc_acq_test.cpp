// `tdc_acq` on one emulated board: refusals before the board is touched, calibrated and raw
// acquisitions, the offline conversion, calibration files that do not fit, and calibrated
// timestamps checked against the emulator's true hit times.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <tuple>

#include "harness.h"
#include "tdc_event_files.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

constexpr const char* calibrated_header = "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS";
constexpr const char* raw_header = "#EVT\t#WID\tCOARSE_TIME\tFINE_TIME\tCOARSE_WIDTH\tFINE_WIDTH";

Args acq(Args extra) {
    Args args{"tdc_acq"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A calibration file from one step at 190 MHz; `values` counts every decoded value, a third of
// them the user writers'.
void calibrate(const SimDaemon& sim, const std::string& board, uint64_t values,
               const std::string& file = "cal.txt") {
    const RunResult r = sim.kstx({"tdc_calib", "-b", board, "-r", "190", "190", "-e",
                                  std::to_string(values), "-v", "30", "-o", file});
    ASSERT_EQ(r.status, 0) << r.out;
}

TEST(TdcAcqTest, BadOptionsAreRefusedBeforeAnyRequest) {
    SimDaemon sim;
    const std::string no_calib = "Calibration file MUST be specified ('-i' option).";
    const std::string no_output = "Output file name MUST be specified ('-o' option).";
    expect_refused_before_any_request(
        sim, {
                 {acq({"-e", "10", "-o", "ev.txt"}), no_calib},
                 {acq({"--calib_only", "-I", "raw.txt", "-o", "ev.txt"}), no_calib},
                 {acq({"-d", "-e", "10", "-o", "ev.txt"}), no_calib},
                 {acq({"--calib_only", "-i", "cal.txt", "-I", "raw.txt"}), no_output},
                 {acq({"--calib_only", "-i", "cal.txt", "-o", "ev.txt"}),
                  "Input file (uncalibrated) MUST be specified in --calibrate_only mode ('-I' "
                  "option)."},
                 {acq({"-i", "cal.txt", "-o", "ev.txt"}),
                  "Please specify how many events (-e) to acquire or during how many milliseconds "
                  "(-m)"},
                 {acq({"-i", "cal.txt", "-e", "10", "-o", "ev.txt", "-f", "0"}),
                  "You must define how many frames are there between checkpoints"},
                 {acq({"-i", "cal.txt", "-e", "10"}), no_output},
                 {acq({"-i", "cal.txt", "-e", "10", "-o", "ev.txt", "-W", "-1"}),
                  "The minimum pulse width (-W) must be a number of nanoseconds from 0, not -1"},
                 {acq({"-i", "cal.txt", "-e", "10", "-o", "ev.txt", "-M", "-2"}),
                  "The DAQ rate limit (-M) must be a number of kEvts/s from 0, not -2"},
             });
    struct Case {
        Args args;
        Lines errors;
    };
    const std::vector<Case> cases{
        {{"-i", "cal.txt", "-M", "1020.5"},
         {"Maximum DAQ rate filter is 1020 kEvts/s.",
          "Exception: Either reduce the maximum rate or disable this capability (-M option)."}},
        // The calibration file is read before the TDC is reset.
        {{"-i", "missing.txt"},
         {"Unable to load calibration file (missing.txt).", "Exception: Aborting..."}},
    };
    for (const Case& c : cases) {
        Args args{"-e", "10", "-o", "ev.txt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = sim.kstx(acq(args));
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(log_messages(r.out, "EF"), c.errors);
    }
    EXPECT_EQ(lines_of(sim.ctl("requests 0")), Lines{});
}

// -E 1 0 1 on four channels: only channels 0 and 2 send; a rate limit of 1020 kEvts/s is the
// firmware's largest and accepted.
TEST(TdcAcqTest, CalibratedRunWritesOneLinePerEventOfTheEnabledChannels) {
    SimDaemon sim;
    calibrate(sim, "KX0001", 300000);
    const RunResult r = sim.kstx(
        acq({"-i", "cal.txt", "-m", "300", "-E", "1", "0", "1", "-M", "1020", "-o", "ev.txt"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines info = log_messages(r.out, "I");
    for (const char* line :
         {"Starting TDC acquisition. Parameters:", "    - CH[0]: Enabled", "    - CH[1]: Disabled",
          "    - CH[2]: Enabled", "    - CH[3]: Disabled", "Acquisition finished!"})
        EXPECT_TRUE(has_line(info, line)) << line;
    EXPECT_FALSE(has_line(info, "TDC CRT Mode: Yes (Master)"));
    const EventFile file = read_calibrated_events(sim.dir().file("ev.txt"));
    EXPECT_EQ(file.header, calibrated_header);
    ASSERT_GT(file.events.size(), 1000u);
    // Numbers count every value of the DAQ, the user writers' too: they rise, from the start.
    EXPECT_LT(file.events.front().number, 10u);
    std::map<unsigned, int64_t> last_timestamp;
    for (size_t i = 0; i < file.events.size(); ++i) {
        const CalibratedEvent& e = file.events[i];
        ASSERT_TRUE(e.channel == 0 || e.channel == 2) << file.lines[i];
        if (i > 0) {
            ASSERT_GT(e.number, file.events[i - 1].number) << file.lines[i];
        }
        if (last_timestamp.count(e.channel)) {
            ASSERT_GT(e.timestamp_ps, last_timestamp[e.channel]) << file.lines[i];
        }
        last_timestamp[e.channel] = e.timestamp_ps;
        ASSERT_GT(e.width_ps, 0) << file.lines[i];
    }
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

// -u splits the output into pieces of at most that size, each holding whole lines.
TEST(TdcAcqTest, TruncationSplitsTheOutputIntoPieces) {
    SimDaemon sim;
    calibrate(sim, "KX0001", 300000);
    const RunResult r =
        sim.kstx(acq({"-i", "cal.txt", "-m", "100", "-u", "200000", "-o", "ev.txt"}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string joined = read_file(sim.dir().file("ev.txt"));
    ASSERT_LE(joined.size(), 200000u);
    size_t pieces = 0;
    for (;; ++pieces) {
        const std::string piece = read_file(sim.dir().file("ev.txt." + std::to_string(pieces)));
        if (piece.empty()) break;
        EXPECT_LE(piece.size(), 200000u);
        EXPECT_EQ(piece.back(), '\n');
        joined += piece;
    }
    EXPECT_GE(pieces, 2u);
    const Lines lines = lines_of(joined);
    EXPECT_EQ(lines.front(), calibrated_header);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(calibrated_header)), 1);
}

// --calib_skip without -o writes the raw events to tdc_raw.txt; --calib_only converts that file
// without a board, and fails with status 1 when its input or output does not work.
TEST(TdcAcqTest, RawRunAndOfflineConversion) {
    SimDaemon sim;
    calibrate(sim, "KX0001", 300000);
    // Long enough for a hundred lines also on a loaded machine, where the reader starts late.
    const RunResult raw = sim.kstx(acq({"-i", "cal.txt", "-m", "500", "--calib_skip"}));
    ASSERT_EQ(raw.status, 0) << raw.out;
    EXPECT_EQ(log_messages(raw.out, "W"),
              Lines{"Output file not specified. TDC raw data file using default file name "
                    "(tdc_raw.txt)."});
    const Lines raw_lines = lines_of(read_file(sim.dir().file("tdc_raw.txt")));
    ASSERT_GT(raw_lines.size(), 100u);
    EXPECT_EQ(raw_lines.front(), raw_header);

    sim.ctl("clear-log 0");
    const RunResult converted =
        sim.kstx(acq({"--calib_only", "-i", "cal.txt", "-I", "tdc_raw.txt", "-o", "conv.txt"}));
    ASSERT_EQ(converted.status, 0) << converted.out;
    EXPECT_EQ(lines_of(sim.ctl("requests 0")), Lines{});
    // The raw file holds the user writers' values too (channels 4 and 5): no TDC events.
    Lines tdc_lines;
    for (size_t i = 1; i < raw_lines.size(); ++i) {
        const std::string& line = raw_lines[i];
        const unsigned long channel = std::stoul(line.substr(line.find('\t') + 1));
        ASSERT_LT(channel, 6u) << line;
        if (channel < 4) tdc_lines.push_back(line);
    }
    EXPECT_TRUE(has_line(log_messages(converted.out, "I"),
                         "Done! " + std::to_string(tdc_lines.size()) + " events were converted."));
    EXPECT_EQ(log_messages(converted.out, "WEF"), Lines{});
    const EventFile file = read_calibrated_events(sim.dir().file("conv.txt"));
    ASSERT_EQ(file.events.size(), tdc_lines.size());
    for (size_t i = 0; i < file.events.size(); ++i) {
        // Event number and channel are carried over as written.
        const std::string& raw_line = tdc_lines[i];
        const std::string number_and_channel =
            raw_line.substr(0, raw_line.find('\t', raw_line.find('\t') + 1));
        ASSERT_EQ(file.lines[i].rfind(number_and_channel + "\t", 0), 0u) << file.lines[i];
    }

    struct Failure {
        Args args;
        std::string warning;
    };
    const std::vector<Failure> failures{
        {{"-I", "typo.txt", "-o", "conv2.txt"}, "File typo.txt does not exist!"},
        {{"-I", "tdc_raw.txt", "-o", "no/such/dir/conv.txt"},
         "Unable to open no/such/dir/conv.txt for writing!"},
    };
    for (const Failure& f : failures) {
        Args args{"--calib_only", "-i", "cal.txt"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        const RunResult r = sim.kstx(acq(args));
        EXPECT_EQ(r.status, 1) << f.warning;
        EXPECT_EQ(log_messages(r.out, "W"), Lines{f.warning});
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{"Exception: Aborting..."});
    }
    EXPECT_EQ(lines_of(sim.ctl("requests 0")), Lines{});
}

// A file made on another board of the same geometry only warns; another geometry aborts with
// the comparison table; a firmware without TDC aborts with its description.
TEST(TdcAcqTest, CalibrationFilesThatDoNotFitTheBoard) {
    SimDaemon sim({"--profile", "default", "--profile", "default", "--profile", "tdc_conservative",
                   "--profile", "no_tdc"});
    calibrate(sim, "KX0001", 300000);

    const RunResult other_board =
        sim.kstx(acq({"-b", "KX0002", "-i", "cal.txt", "-m", "50", "-o", "ev.txt"}));
    EXPECT_EQ(other_board.status, 0) << other_board.out;
    const Lines warnings = log_messages(other_board.out, "W");
    EXPECT_TRUE(has_line(warnings,
                         "TDC calibration file does not correspond to this board, and may not be "
                         "accurate. It is recommendable to recalibrate VELK TDC. (Calib. file "
                         "info in parenthesis)"));
    EXPECT_TRUE(has_line(warnings, "  - Serial Number : KX0002 (KX0001) *")) << other_board.out;
    EXPECT_EQ(log_messages(other_board.out, "EF"), Lines{});

    const RunResult geometry =
        sim.kstx(acq({"-b", "KX0003", "-i", "cal.txt", "-m", "50", "-o", "ev3.txt"}));
    EXPECT_EQ(geometry.status, 1);
    const Lines errors = log_messages(geometry.out, "EF");
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors.back(), "Exception: Aborting...");
    EXPECT_EQ(read_file(sim.dir().file("ev3.txt")), "");
    EXPECT_EQ(lines_of(sim.ctl("daq 2")), Lines{"off"});

    const RunResult no_tdc =
        sim.kstx(acq({"-b", "KX0004", "-i", "cal.txt", "-m", "50", "-o", "ev4.txt"}));
    EXPECT_EQ(no_tdc.status, 1);
    const Lines no_tdc_errors = log_messages(no_tdc.out, "EF");
    ASSERT_EQ(no_tdc_errors.size(), 3u);
    EXPECT_EQ(no_tdc_errors.front(),
              "The VELK Firmware running on the FPGA does not implement TDC capability! Please, "
              "upgrade the Firmware");
    EXPECT_EQ(no_tdc_errors.back(), "Exception: Aborting...");
}

// A master without a slave: internal clock with CLK_MON on, CRT master mode, and the reader's
// wait for the slave with its wording; Ctrl+C ends it cleanly.
TEST(TdcAcqTest, MasterWaitsForItsSlaveUntilStopped) {
    SimDaemon sim;
    calibrate(sim, "KX0001", 300000);
    auto run = sim.start_kstx(acq({"-i", "cal.txt", "-m", "100000", "-A", "-o", "ev.txt"}));
    ASSERT_TRUE(
        shows(*run, "Waiting for the Slave board for CRT test (", std::chrono::seconds(60)));
    const unsigned control = std::stoul(lines_of(sim.ctl("reg 0 internal 14")).at(0), nullptr, 0);
    EXPECT_EQ(control & 0x07, 0x06u) << "internal clock, PLL on, clock monitor on";
    EXPECT_EQ(control & 0x20, 0x20u) << "CRT master mode";
    run->send_signal(SIGINT);
    const RunResult r = run->finish();
    EXPECT_EQ(r.status, 130) << r.out;
    const Lines info = log_messages(r.out, "I");
    EXPECT_FALSE(has_line(info, "TDC CRT Mode: Yes (Master)"));
    EXPECT_TRUE(has_line(info, " - Clock Monitoring  : Yes"));
    EXPECT_FALSE(has_line(info, "Press [ENTER] to exit..."));
    EXPECT_EQ(log_messages(r.out, "EF"), Lines{});
    // No batch came: the file was opened and holds nothing, not even the header.
    EXPECT_TRUE(std::filesystem::exists(sim.dir().file("ev.txt")));
    EXPECT_EQ(read_file(sim.dir().file("ev.txt")), "");
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

// A standalone run stopped mid-run by SIGINT or SIGTERM: whole event lines only, the board as a
// normal end leaves it, and a record of the stop that names the calibration by its digest (its
// event count is the summary's: every value the DAQ delivered, the lines written among them).
TEST(TdcAcqTest, SignalStopsAStandaloneRunCleanly) {
    SimDaemon sim;
    calibrate(sim, "KX0001", 300000);
    const std::string digest =
        lines_of(run_program("/usr/bin/sha256sum", {"cal.txt"}, sim.dir().path()).out)
            .at(0)
            .substr(0, 64);
    for (const auto& [signal, name, status] :
         {std::tuple{SIGINT, "SIGINT", 130}, std::tuple{SIGTERM, "SIGTERM", 143}}) {
        SCOPED_TRACE(name);
        auto run = sim.start_kstx(acq({"-i", "cal.txt", "-e", "1000000000", "-o", "ev.txt"}));
        ASSERT_TRUE(shows(*run, "kEvt/s"));
        run->send_signal(signal);
        const RunResult r = run->finish();
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_TRUE(has_line(log_messages(r.out, "W"),
                             std::string("TDC acquisition interrupted by ") + name +
                                 ": the output holds the events read until then"));
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{});
        const std::string text = read_file(sim.dir().file("ev.txt"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const EventFile file = read_calibrated_events(sim.dir().file("ev.txt"));
        EXPECT_EQ(file.events.size() + 1, lines_of(text).size()) << "every line but the header";
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
        EXPECT_TRUE(has_line(lines_of(sim.ctl("tdc-pll 0")), "enabled 0"));
        EXPECT_EQ(
            json_value(sim.dir().file("ev.txt.run.json"),
                       "r['interrupted_by'], r['exit_status'], "
                       "r['calibration_file']['path'], r['calibration_file']['sha256'], "
                       "r['summary']['events'] >= " +
                           std::to_string(file.events.size())),
            std::string(name) + " " + std::to_string(status) + " cal.txt " + digest + " True");
    }
}

// The diagnostic of a standalone board: the dialogue, the internal clock and its frequency.
TEST(TdcAcqTest, DiagnosticOfAStandaloneBoard) {
    SimDaemon sim;
    calibrate(sim, "KX0001", 300000);
    const RunResult r = sim.kstx(acq({"-i", "cal.txt", "-e", "10", "-o", "ev.txt", "-d"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines info = log_messages(r.out, "I");
    const Lines dialogue{"",
                         "########################################",
                         "#####       DIAGNOSTIC  MODE       #####",
                         "########################################",
                         "",
                         "At this point...",
                         " 1) The board with SN 'KX0001'is reachable.",
                         " 2) Calibration file 'cal.txt' was successfully loaded.",
                         " 3) VELK TDC is almost configured.",
                         "",
                         "What is next?",
                         " 1) Is the board working standalone or in CRT mode? Standalone",
                         " 2) The active clock source is OK (Internal).",
                         " 3) The reference clock frequency of the PLL is 60 MHz.",
                         " 3a) Is that the expected value?"};
    const auto start = std::search(info.begin(), info.end(), dialogue.begin() + 1, dialogue.end());
    EXPECT_NE(start, info.end()) << r.out;
    EXPECT_EQ(log_messages(r.out, "WEF"), Lines{});
    EXPECT_EQ(read_file(sim.dir().file("ev.txt")), "");
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

}  // namespace
