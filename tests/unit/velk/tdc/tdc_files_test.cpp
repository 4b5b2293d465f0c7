/*
 * Tests VelkTDC's file handling: writing the calibration and bin-widths files, loading a
 * calibration file or only its header, cross-checking the file's record against the firmware's,
 * and converting raw event files into calibrated ones. Each test works in its own temporary
 * directory, named by process id and test name. It writes the inputs there and compares outputs
 * byte for byte or line by line, while UsbLogCapture gathers the log by level. The helpers build
 * calibration text and calibrated lines without using the code under test, so every expected value
 * can be traced by hand. two_channel_board gives the record a board would report, and
 * load_two_channels loads a known table into an offline instance.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "thrown_by.h"
#include "usb_log_capture.h"
#include "velk/tdc/velk_tdc.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// getline drops each line feed, and a final line feed yields no empty last entry; a carriage
// return would stay in the line.
Lines split_lines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines 1 to 19 of a calibration file of `channels` channels sampled at 200 MHz.
std::string calibration_header(int channels, const std::string& implementation,
                               int coarse_ts_bits = 24) {
    std::ostringstream h;
    h << "#SERIAL_NUMBER=KX0042\n#BOARD_ID=B-KSX-T-002-01\n#FIRMWARE=VELK\n#BUILD=1234\n"
      << "#DATE=2024-05-01\n#GIT_VERSION=abcdef0\n#TDC_IMPLEMENTATION=" << implementation << "\n"
      << "#N_TDC_CHANNELS=" << channels << "\n#COARSE_TIMESTAMP_BITS=" << coarse_ts_bits << "\n"
      << "#COARSE_WIDTH_BITS=8\n#FINE_BITS=8\n#REFCLK_FREQUENCY_MHZ=50\n"
      << "#PLLOUT_FREQUENCY_MHZ=200\n#DYNAMIC_RANGE_NS=1\n#MAX_PULSE_WIDTH_NS=1\n"
      << "#MAX_BIN_WIDTH_PS=30\n#STDEV_BIN_WIDTH_PS=2\n#CLEARANCE_DELAY_TAPS=3\n#FINE";
    // Two columns per channel, rising then falling: for two channels, CH_0_R CH_0_F CH_1_R CH_1_F.
    for (int t = 0; t < 2 * channels; ++t) h << "\tCH_" << t / 2 << (t % 2 ? "_F" : "_R");
    h << "\t\n";
    return h.str();
}

// Two channels whose bin centres are easy to follow: channel 0 rises at 100 + k and falls at
// 200 + k, channel 1 rises at 1000 + 10 k and falls at 2000 + 10 k (64 Conservative rows).
std::string two_channel_calibration(int coarse_ts_bits = 24) {
    std::string file = calibration_header(2, "CONSERVATIVE", coarse_ts_bits);
    // 64 rows, the conservative table size. Each row ends with a TAB, as the writer's rows do.
    for (int k = 0; k < 64; ++k)
        file += std::to_string(k) + "\t" + std::to_string(100 + k) + "\t" +
                std::to_string(200 + k) + "\t" + std::to_string(1000 + 10 * k) + "\t" +
                std::to_string(2000 + 10 * k) + "\t\n";
    return file;
}

const char* raw_header = "#EVT\t#WID\tCOARSE_TIME\tFINE_TIME\tCOARSE_WIDTH\tFINE_WIDTH\n";
const char* calibrated_header = "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS\n";

// "<event>\t<channel>\t<timestamp in 15>\t<width>\n", formatted apart from the code under test.
std::string calibrated(uint64_t event, int channel, uint64_t ts, int64_t width) {
    char line[96];
    // The timestamp is right-aligned in 15 characters, as the converter writes it; the width is
    // signed, so negative widths can be expected.
    std::snprintf(line, sizeof line, "%llu\t%d\t%15llu\t%lld\n",
                  static_cast<unsigned long long>(event), channel,
                  static_cast<unsigned long long>(ts), static_cast<long long>(width));
    return line;
}

class TdcFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tool logs Fatal lines and goes on; so must the tests.
        el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
        // The process id and test name keep parallel runs and different tests out of each other's
        // files. Removing the directory first drops anything left by an earlier run with the same
        // name.
        dir = fs::temp_directory_path() /
              ("tdc_files_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        // Binary mode keeps "\r\n" and "\n" exactly as the tests spell them.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The record a board with 2 channels would give.
    static void two_channel_board(VelkTDC& tdc, bool liberal) {
        // Fills both the firmware record and the instance's own geometry. allocate_tables comes
        // last, after channels is set.
        velk_specs_t& s = tdc.firmware_specs;
        s.serial_number = "KX0042";
        s.board_id = "B-KSX-T-002-01";
        s.firmware_id = "VELK";
        s.build = "1234";
        s.date = "2024-05-01";
        s.git_version = "abcdef0";
        s.tdc_liberal = liberal ? 1 : 0;
        s.tdc_channels = 2;
        s.coarse_ts_bits = 24;
        s.coarse_width_bits = 8;
        s.fine_bits = 8;
        s.ref_clk_mhz = 50;
        tdc.channels = 2;
        tdc.coarse_ts_bits = 24;
        tdc.coarse_width_bits = 8;
        tdc.allocate_tables();
    }

    // An offline instance with two_channel_calibration() loaded.
    void load_two_channels(VelkTDC& tdc, int coarse_ts_bits = 24) {
        write("calib.txt", two_channel_calibration(coarse_ts_bits));
        ASSERT_TRUE(tdc.load_calibration_file(path("calib.txt")));
        // Clearing the log leaves only what the test's own calls write.
        logs.clear();
    }

    fs::path dir;
    UsbLogCapture logs;
};

// --- the calibration file writer ---

TEST_F(TdcFilesTest, CalibrationFileHoldsHeaderAndBinCentres) {
    for (const bool liberal : {false, true}) {
        SCOPED_TRACE(liberal ? "Liberal" : "Conservative");
        logs.clear();
        VelkTDC tdc;
        two_channel_board(tdc, liberal);
        tdc.channel_enabled = {1, 0};
        tdc.pll_frequency = 200;
        tdc.update_ranges(200);
        tdc.max_bin_width = 37.25;
        // A value this large checks that the header is written in default stream notation: six
        // significant digits, "2.14748e+10".
        tdc.stdev_bin_width = 21474836480.0;
        tdc.overlap = 12.5;
        tdc.clearance = 3;
        tdc.cal_tables[0][0] = 10.4;
        tdc.cal_tables[0][1] = 20.0;
        tdc.cal_tables[0][2] = 30.0;
        for (auto t : {2, 3}) tdc.cal_tables[t].fill(7.0);  // disabled channel: written as 0
        tdc.calib_file = path("calib.txt");
        tdc.gen_calibration_file();

        const Lines lines = split_lines(read("calib.txt"));
        // A liberal calibration has 256 rows and a conservative one 64.
        const size_t rows = liberal ? 256 : 64;
        ASSERT_EQ(lines.size(), 19 + rows);
        const Lines header(lines.begin(), lines.begin() + 19);
        EXPECT_EQ(
            header,
            (Lines{"#SERIAL_NUMBER=KX0042", "#BOARD_ID=B-KSX-T-002-01", "#FIRMWARE=VELK",
                   "#BUILD=1234", "#DATE=2024-05-01", "#GIT_VERSION=abcdef0",
                   liberal ? "#TDC_IMPLEMENTATION=LIBERAL" : "#TDC_IMPLEMENTATION=CONSERVATIVE",
                   "#N_TDC_CHANNELS=2", "#COARSE_TIMESTAMP_BITS=24", "#COARSE_WIDTH_BITS=8",
                   "#FINE_BITS=8", "#REFCLK_FREQUENCY_MHZ=50", "#PLLOUT_FREQUENCY_MHZ=200",
                   "#DYNAMIC_RANGE_NS=8.38861e+07", "#MAX_PULSE_WIDTH_NS=1280",
                   "#MAX_BIN_WIDTH_PS=37.25", "#STDEV_BIN_WIDTH_PS=2.14748e+10",
                   liberal ? "#MIN_OVERLAP=12.5" : "#CLEARANCE_DELAY_TAPS=3",
                   "#FINE\tCH_0_R\tCH_0_F\tCH_1_R\tCH_1_F\t"}));
        // Rows hold bin centres, not widths. Centre = widths below + half its own: 10.4 / 2 = 5.2
        // → 5, 10.4 + 10 = 20.4 → 20, 30.4 + 15 = 45.4 → 45, 60.4 + 0 → 60, written as integers.
        EXPECT_EQ(lines[19], "0\t5\t0\t0\t0\t");
        EXPECT_EQ(lines[20], "1\t20\t0\t0\t0\t");
        EXPECT_EQ(lines[21], "2\t45\t0\t0\t0\t");
        EXPECT_EQ(lines[22], "3\t60\t0\t0\t0\t");
        // Every later width is zero, so every later centre stays at 60 up to the last row.
        EXPECT_EQ(lines.back(), std::to_string(rows - 1) + "\t60\t0\t0\t0\t");
        EXPECT_EQ(
            logs.at(el::Level::Info),
            (Lines{"", "Generating calibration file: " + path("calib.txt") + "...", "Done!"}));
    }
}

TEST_F(TdcFilesTest, WritersReportFilesTheyCannotWrite) {
    VelkTDC tdc;
    two_channel_board(tdc, false);
    tdc.channel_enabled = {1, 1};
    tdc.channel_events = {10, 10};
    tdc.calib_file = path("no/such/dir/calib.txt");
    tdc.bins_file = path("no/such/dir/bins");
    EXPECT_EQ(thrown_by([&] { tdc.gen_calibration_file(); }), "Unable to open file");
    // The bin-widths writer adds the "_200mhz.txt" suffix to bins_file, as the Fatal line below
    // shows.
    EXPECT_EQ(thrown_by([&] { tdc.gen_bin_widths_file(200); }), "Unable to open file");
    EXPECT_EQ(logs.at(el::Level::Fatal),
              (Lines{"Unable to open file " + path("no/such/dir/calib.txt") + "!",
                     "Unable to open file " + path("no/such/dir/bins") + "_200mhz.txt!"}));

    // A full disk is a failed write, not a file written in part.
    tdc.calib_file = "/dev/full";
    EXPECT_EQ(thrown_by([&] { tdc.gen_calibration_file(); }),
              "Cannot write /dev/full: No space left on device");
}

// --- the bin-widths file ---

TEST_F(TdcFilesTest, BinWidthsFileNamesItsFrequencyAndMarksChannelsWithoutWidths) {
    VelkTDC tdc;
    two_channel_board(tdc, false);
    // The channel count changes after two_channel_board, so the tables are allocated again for
    // three channels.
    tdc.channels = 3;
    tdc.allocate_tables();
    tdc.channel_enabled = {1, 1, 0};  // channel 1 gets no events, channel 2 is off
    tdc.channel_events = {1000, 0, 1000};
    // At 150 MHz the coarse period is 10^6 / 150 = 6666.7 ps, spread over the channel's 1000
    // events; the 26.7 ps is written as 26.
    tdc.histograms[0][0] = 4;   // 10^6 / 150 / 1000 * 4 = 26.7 ps
    tdc.histograms[0][1] = 10;  // 66.7 ps
    tdc.histograms[1][63] = 5;  // 33.3 ps
    // Channel 2 is disabled, so these counts appear nowhere; its columns, like those of channel 1
    // with no events, hold "--".
    tdc.histograms[4][0] = 500;
    tdc.bins_file = path("bins");
    tdc.gen_bin_widths_file(150);

    const Lines lines = split_lines(read("bins_150mhz.txt"));
    // A title line plus 64 bin rows.
    ASSERT_EQ(lines.size(), 65u);
    EXPECT_EQ(lines[0], "#BIN\tCH_0_R\tCH_0_F\tCH_1_R\tCH_1_F\tCH_2_R\tCH_2_F\t");
    EXPECT_EQ(lines[1], "0\t26\t0\t--\t--\t--\t--\t");
    EXPECT_EQ(lines[2], "1\t66\t0\t--\t--\t--\t--\t");
    EXPECT_EQ(lines[64], "63\t0\t33\t--\t--\t--\t--\t");
    EXPECT_EQ(
        logs.at(el::Level::Info),
        (Lines{"Generating bin widths file: " + path("bins_150mhz.txt") + "...", "Done!", ""}));

    // The frequency is written in fixed notation without decimals, rounded.
    for (const auto& [f, name] :
         {std::pair{149.6, "bins_150mhz.txt"}, std::pair{1000.25, "bins_1000mhz.txt"}}) {
        tdc.gen_bin_widths_file(f);
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
}

// --- the loaders ---

TEST_F(TdcFilesTest, CalibrationFileReadsBackAsBinCentres) {
    VelkTDC board_tdc;
    two_channel_board(board_tdc, true);
    board_tdc.channel_enabled = {1, 1};
    board_tdc.pll_frequency = 200;
    board_tdc.update_ranges(200);
    board_tdc.cal_tables[0][0] = 10.4;
    board_tdc.cal_tables[0][1] = 20.0;
    board_tdc.cal_tables[0][2] = 30.0;
    // Table 3 is channel 1's falling edge. Its only width is at the last code, so the centre read
    // back there is 8 / 2 = 4.
    board_tdc.cal_tables[3][255] = 8.0;
    board_tdc.calib_file = path("calib.txt");
    board_tdc.gen_calibration_file();

    VelkTDC offline;
    // Non-zero values show that loading resets the wrap-around state (checked below).
    offline.prev_coarse[1] = 77;
    offline.overflow_offset[1] = 5.0;
    ASSERT_TRUE(offline.load_calibration_file(path("calib.txt")));
    EXPECT_EQ(offline.channels, 2);
    EXPECT_EQ(offline.coarse_ts_bits, 24);
    EXPECT_EQ(offline.coarse_width_bits, 8);
    EXPECT_EQ(offline.calib_specs.tdc_liberal, 1);
    EXPECT_EQ(offline.calib_specs.serial_number, "KX0042");
    EXPECT_EQ(offline.calib_specs.git_version, "abcdef0");
    ASSERT_EQ(offline.cal_tables.size(), 4u);
    EXPECT_EQ((std::vector<double>{offline.cal_tables[0][0], offline.cal_tables[0][1],
                                   offline.cal_tables[0][2], offline.cal_tables[0][3],
                                   offline.cal_tables[3][255]}),
              (std::vector<double>{5, 20, 45, 60, 4}));
    EXPECT_EQ(offline.pll_frequency, 200);
    // 10^6 / 200 MHz = 5000 ps per coarse period.
    EXPECT_EQ(offline.coarse_period_ps, 5000);
    // 2^24 periods of 5 ns: 16777216 / 200 µs × 10^6 ps, which is the 83.8861 ms the log reports.
    EXPECT_DOUBLE_EQ(offline.overflow_increment, 16777216.0 / 200 * 1e6);
    // 2^8 coarse width periods × 5 ns = 1280 ns.
    EXPECT_EQ(offline.max_pulse_width_ns, 1280);
    EXPECT_EQ(offline.prev_coarse[1], 0u);
    EXPECT_EQ(offline.overflow_offset[1], 0.0);
    EXPECT_TRUE(logs.has(el::Level::Info, "Calibration file loaded successfully. Parameters"));
    EXPECT_TRUE(logs.has(el::Level::Info, "  - Dynamic range            : 83.8861 ms"));
    EXPECT_TRUE(logs.has(el::Level::Info, "  - Coarse Counter Frequency : 200 MHz"));
    EXPECT_TRUE(logs.has(el::Level::Info, "  - Number of channels       : 2"));
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());

    // What the board's firmware says is what the file says.
    offline.firmware_specs = board_tdc.firmware_specs;
    EXPECT_TRUE(offline.crosscheck_fpga_configuration());
}

TEST_F(TdcFilesTest, HeaderValuesAreReadAsTheirKeysSay) {
    struct Case {
        const char* line;
        std::function<bool(const VelkTDC&)> holds;
    };
    // Values stop at the next '=' ("LIBERAL=x" gives LIBERAL, "x=y" gives x, "1e3=9" gives 1000).
    // LIBERAL matches only in upper case. Numbers may carry leading spaces, a sign, an exponent or
    // trailing text. A value that is not a number reads as 0, and a fractional integer is cut
    // ("7.9" gives 7). A channel count of 300 is expected to read as 44, which is 300 − 256. A
    // line without '=', or not starting with '#', changes nothing.
    const Case cases[] = {
        {"#TDC_IMPLEMENTATION=LIBERAL", [](auto& t) { return t.calib_specs.tdc_liberal == 1; }},
        {"#TDC_IMPLEMENTATION=liberal", [](auto& t) { return t.calib_specs.tdc_liberal == 0; }},
        {"#TDC_IMPLEMENTATION=LIBERAL=x", [](auto& t) { return t.calib_specs.tdc_liberal == 1; }},
        {"#PLLOUT_FREQUENCY_MHZ=  212.5 MHz", [](auto& t) { return t.pll_frequency == 212.5; }},
        {"#PLLOUT_FREQUENCY_MHZ=+1e2", [](auto& t) { return t.pll_frequency == 100; }},
        {"#PLLOUT_FREQUENCY_MHZ=abc", [](auto& t) { return t.pll_frequency == 0; }},
        {"#DYNAMIC_RANGE_NS=1e3=9", [](auto& t) { return t.dynamic_range_ns == 1000; }},
        {"#MAX_PULSE_WIDTH_NS=2.5", [](auto& t) { return t.max_pulse_width_ns == 2.5; }},
        {"#N_TDC_CHANNELS=300", [](auto& t) { return t.calib_specs.tdc_channels == 44; }},
        {"#FINE_BITS=7.9", [](auto& t) { return t.calib_specs.fine_bits == 7; }},
        {"#BUILD=", [](auto& t) { return t.calib_specs.build.empty(); }},
        {"#DATE=x=y", [](auto& t) { return t.calib_specs.date == "x"; }},
        {"#FIRMWARE VELK", [](auto& t) { return t.calib_specs.firmware_id == "unchanged"; }},
        {" #BOARD_ID=B", [](auto& t) { return t.calib_specs.board_id == "unchanged"; }},
    };
    for (const Case& c : cases) {
        VelkTDC tdc;
        // Starting values differ from every expected result, so a case that parses nothing, or
        // parses to 0 or "liberal" → 0, is told apart.
        tdc.calib_specs.tdc_liberal = 1;
        tdc.pll_frequency = 1;
        tdc.calib_specs.build = tdc.calib_specs.date = "unchanged";
        tdc.calib_specs.firmware_id = tdc.calib_specs.board_id = "unchanged";
        write("calib.txt", std::string(c.line) + "\n");
        ASSERT_TRUE(tdc.load_calibration_file_header(path("calib.txt")));
        EXPECT_TRUE(c.holds(tdc)) << c.line;
    }
}

TEST_F(TdcFilesTest, BoardInstanceKeepsItsGeometryWhileOfflineInstanceTakesTheFiles) {
    write("calib.txt", "#N_TDC_CHANNELS=8\n#COARSE_TIMESTAMP_BITS=24\n#COARSE_WIDTH_BITS=9\n");
    VelkTDC board_like;
    // A channel count already set marks the instance as tied to a board: its channels and
    // coarse_ts_bits are kept, and the file's values go only into calib_specs.
    board_like.channels = 4;
    board_like.coarse_ts_bits = 20;
    ASSERT_TRUE(board_like.load_calibration_file_header(path("calib.txt")));
    EXPECT_EQ(board_like.channels, 4);
    EXPECT_EQ(board_like.coarse_ts_bits, 20);
    EXPECT_EQ(board_like.coarse_width_bits, 9);  // not known before: taken
    EXPECT_EQ(board_like.calib_specs.tdc_channels, 8);
    EXPECT_EQ(board_like.calib_specs.coarse_ts_bits, 24);

    // A fresh instance still has channels at -1 (see the missing-file test), so it takes the
    // file's geometry.
    VelkTDC offline;
    ASSERT_TRUE(offline.load_calibration_file_header(path("calib.txt")));
    EXPECT_EQ(offline.channels, 8);
    EXPECT_EQ(offline.coarse_ts_bits, 24);
}

// A file that gives an entry twice: the geometry taken from it is the record's, the last entry,
// so that the tables, the conversion and a calibration written from it agree.
TEST_F(TdcFilesTest, RepeatedGeometryEntriesTakeTheLastOne) {
    // Each key appears twice; only the second value (2, 20, 8) is expected to be used.
    write("calib.txt",
          "#N_TDC_CHANNELS=1\n#COARSE_TIMESTAMP_BITS=24\n#COARSE_WIDTH_BITS=9\n"
          "#N_TDC_CHANNELS=2\n#COARSE_TIMESTAMP_BITS=20\n#COARSE_WIDTH_BITS=8\n");
    VelkTDC offline;
    ASSERT_TRUE(offline.load_calibration_file(path("calib.txt")));
    EXPECT_EQ(offline.channels, 2);
    EXPECT_EQ(offline.calib_specs.tdc_channels, 2);
    EXPECT_EQ(offline.cal_tables.size(), 4u);
    EXPECT_EQ(offline.coarse_ts_bits, 20);
    EXPECT_EQ(offline.coarse_width_bits, 8);

    VelkTDC board_like;
    board_like.channels = 4;
    ASSERT_TRUE(board_like.load_calibration_file_header(path("calib.txt")));
    EXPECT_EQ(board_like.channels, 4);
    EXPECT_EQ(board_like.calib_specs.tdc_channels, 2);
}

TEST_F(TdcFilesTest, HeaderLinesAfterTheHundredthAreNotRead) {
    std::string file;
    for (int i = 1; i < 100; ++i) file += "#COMMENT=" + std::to_string(i) + "\n";
    file += "#N_TDC_CHANNELS=3\n#PLLOUT_FREQUENCY_MHZ=7\n";
    write("calib.txt", file);
    VelkTDC tdc;
    ASSERT_TRUE(tdc.load_calibration_file_header(path("calib.txt")));
    EXPECT_EQ(tdc.channels, 3);
    EXPECT_EQ(tdc.pll_frequency, 0);
}

TEST_F(TdcFilesTest, MissingCalibrationFileIsReportedByBothLoaders) {
    VelkTDC tdc;
    EXPECT_FALSE(tdc.load_calibration_file_header(path("none.txt")));
    EXPECT_FALSE(tdc.load_calibration_file(path("none.txt")));
    // A path that exists but is a directory is rejected like a missing one.
    EXPECT_FALSE(tdc.load_calibration_file(dir.string()));  // a directory is no file
    const std::string fatal = "Unable to load calibration file (" + path("none.txt") + ").";
    EXPECT_EQ(logs.at(el::Level::Fatal),
              (Lines{fatal, fatal, "Unable to load calibration file (" + dir.string() + ")."}));
    // Failed loads leave channels at -1, the value of a fresh instance.
    EXPECT_EQ(tdc.channels, -1);
}

TEST_F(TdcFilesTest, CarriageReturnsAndTheFinalLineFeedChangeNoEntry) {
    const std::string lf = two_channel_calibration() + "\n";  // and an empty line at the end
    std::string crlf;
    // The same file with every line feed turned into CR LF, including the trailing empty line.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write("lf.txt", lf);
    write("crlf.txt", crlf);
    VelkTDC a, b;
    ASSERT_TRUE(a.load_calibration_file(path("lf.txt")));
    ASSERT_TRUE(b.load_calibration_file(path("crlf.txt")));
    // Loaded tables take the file's centres as they stand: table 3 at code 63 is 2000 + 10 × 63 =
    // 2630.
    EXPECT_EQ(a.cal_tables[0][0], 100);  // row 0 keeps its values
    EXPECT_EQ(a.cal_tables[3][0], 2000);
    EXPECT_EQ(a.cal_tables[3][63], 2630);
    EXPECT_EQ(a.cal_tables, b.cal_tables);
    EXPECT_EQ(b.calib_specs.git_version, "abcdef0");
    EXPECT_EQ(b.pll_frequency, 200);
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());
}

TEST_F(TdcFilesTest, BadCalibrationRowsAreReportedAndSkipped) {
    // "5\t" + 200 bytes + "\t" is 203 bytes, longer than the 80 characters a warning quotes.
    const std::string long_row = "5\t" + std::string(200, 'a') + "\t";
    write("calib.txt", calibration_header(2, "CONSERVATIVE") +
                           "0\t1\t2\t3\t4\t\n"              // line 20
                           "1\t1\t2\t3\t\n"                 // missing value
                           "2\t1\t2\t3\t4\t5\t\n"           // extra value
                           "256\t1\t2\t3\t4\t\n"            // fine code beyond the tables
                           "-1\t1\t2\t3\t4\t\n"             // negative fine code
                           "3\t1\tx\t3\t4\t\n"              // not a number
                           "4\t1\t2\t3\t99999999999\t\n" +  // beyond 32 bits
                           long_row +
                           "\n" +                    //
                           "6\t-60\t70\t80\t90\n");  // good, without the final TAB
    VelkTDC tdc;
    ASSERT_TRUE(tdc.load_calibration_file(path("calib.txt")));
    const std::string at = " of " + path("calib.txt") + ": ";
    EXPECT_EQ(logs.at(el::Level::Warning),
              (Lines{
                  "Skipping line 21" + at + "4 fields where 5 are expected: '1\t1\t2\t3\t'",
                  "Skipping line 22" + at + "6 fields where 5 are expected: '2\t1\t2\t3\t4\t5\t'",
                  "Skipping line 23" + at +
                      "the fine code is not a number from 0 to 255: " + "'256\t1\t2\t3\t4\t'",
                  "Skipping line 24" + at +
                      "the fine code is not a number from 0 to 255: " + "'-1\t1\t2\t3\t4\t'",
                  "Skipping line 25" + at + "field 3 is not a 32-bit integer: '3\t1\tx\t3\t4\t'",
                  "Skipping line 26" + at +
                      "field 5 is not a 32-bit integer: " + "'4\t1\t2\t3\t99999999999\t'",
                  "Skipping line 27" + at + "2 fields where 5 are expected: '" +
                      long_row.substr(0, 80) + "... (203 bytes)'",
                  "7 lines of " + path("calib.txt") + " were skipped",
              }));
    for (int t = 0; t < 4; ++t) {
        // Row 0 holds 1, 2, 3, 4 across the four tables. Rows 1 to 5 came only from skipped lines
        // and stay zero, and row 6's values, including the negative one, are kept.
        EXPECT_EQ(tdc.cal_tables[t][0], t + 1);
        EXPECT_EQ(tdc.cal_tables[t][6], (std::array{-60, 70, 80, 90}[t]));
        for (int k = 1; k < 6; ++k) EXPECT_EQ(tdc.cal_tables[t][k], 0) << t << " " << k;
    }
}

// --- the cross-check ---

TEST_F(TdcFilesTest, GeometryMismatchFailsTheCrossCheckWithTheFatalBlock) {
    VelkTDC tdc;
    two_channel_board(tdc, true);
    tdc.calib_specs = tdc.firmware_specs;
    // Fine bits and implementation differ from the firmware's, so two lines of the Fatal block
    // carry a "*".
    tdc.calib_specs.fine_bits = 7;
    tdc.calib_specs.tdc_liberal = 0;
    tdc.calib_specs.build = "999";  // not compared once the geometry differs
    EXPECT_FALSE(tdc.crosscheck_fpga_configuration());
    EXPECT_EQ(
        logs.at(el::Level::Fatal),
        (Lines{"TDC calibration file parameters does not match with the running "
               "firmware. (Calib. file info in parenthesis)",
               "  - TDC implementation     : Liberal (Conservative) *",
               "  - Number of channels     : 2 (2) ", "  - Coarse timestamp (bits): 24 (24) ",
               "  - Coarse width (bits)    : 8 (8) ", "  - TDC fine (bits)        : 8 (7) *"}));
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());
}

TEST_F(TdcFilesTest, IdentityMismatchesOnlyWarn) {
    VelkTDC tdc;
    two_channel_board(tdc, false);
    tdc.calib_specs = tdc.firmware_specs;
    // The firmware record here is conservative too, so the geometry matches and the first call
    // passes with no warning.
    tdc.calib_specs.tdc_liberal = 0;
    EXPECT_TRUE(tdc.crosscheck_fpga_configuration());
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());

    tdc.calib_specs.date = "2023-01-01";
    tdc.calib_specs.board_id = "B-OTHER";
    // A differing date or board id still returns true. Each mismatch only warns, in its own block,
    // with a "*" on the differing line.
    EXPECT_TRUE(tdc.crosscheck_fpga_configuration());
    EXPECT_TRUE(logs.at(el::Level::Fatal).empty());
    EXPECT_EQ(logs.at(el::Level::Warning),
              (Lines{"TDC firmware version mismatch. Calibration may not be accurate. It is "
                     "recommendable to recalibrate VELK TDC. (Calib. file info in parenthesis)",
                     "  - Firmware ID : VELK (VELK) ", "  - Build       : 1234 (1234) ",
                     "  - Date        : 2024-05-01 (2023-01-01) *",
                     "  - Git version : abcdef0 (abcdef0) ",
                     "TDC calibration file does not correspond to this board, and may not be "
                     "accurate. It is recommendable to recalibrate VELK TDC. (Calib. file info "
                     "in parenthesis)",
                     "  - Serial Number : KX0042 (KX0042) ",
                     "  - Board ID      : B-KSX-T-002-01 (B-OTHER) *"}));
}

// --- the raw file conversion ---

TEST_F(TdcFilesTest, ConvertsEachRawLineWithTheLoadedTables) {
    VelkTDC tdc;
    load_two_channels(tdc);
    // Raw fields are event, channel, coarse time, fine rise code, coarse width and fine width
    // code. Timestamp = coarse × 5000 + rise centre, and width = coarse width × 5000 + fall centre
    // − rise centre.
    write("raw.txt", std::string(raw_header) + "5\t1\t100\t3\t2\t7\n0\t0\t0\t63\t0\t0\n");
    EXPECT_TRUE(tdc.convert_file(path("raw.txt"), path("out.txt")));
    // Channel 1: rise 1030, fall 2070; channel 0 code 63 rises at 163, code 0 falls at 200.
    EXPECT_EQ(read("out.txt"), std::string(calibrated_header) +
                                   calibrated(5, 1, 100 * 5000 + 1030, 2 * 5000 + 2070 - 1030) +
                                   calibrated(0, 0, 163, 200 - 163));
    // The first converted line is spelled out literally as well, so the expected format does not
    // rest on calibrated() alone.
    EXPECT_TRUE(read("out.txt").find("5\t1\t         501030\t11040\n") != std::string::npos);
    EXPECT_EQ(logs.at(el::Level::Info), (Lines{"",
                                               "Converting uncalibrated file '" + path("raw.txt") +
                                                   "' to '" + path("out.txt") + "'...",
                                               "Done! 2 events were converted."}));
}

TEST_F(TdcFilesTest, HeaderOnlyInputGivesHeaderOnlyOutput) {
    VelkTDC tdc;
    load_two_channels(tdc);
    for (const std::string& input :
         {std::string(raw_header), std::string(""), std::string(raw_header) + "\n12\n\r\n"}) {
        write("raw.txt", input);
        logs.clear();
        tdc.convert_file(path("raw.txt"), path("out.txt"));
        EXPECT_EQ(read("out.txt"), calibrated_header);
        EXPECT_TRUE(logs.has(el::Level::Info, "Done! 0 events were converted."));
        EXPECT_TRUE(logs.at(el::Level::Warning).empty());
    }
}

TEST_F(TdcFilesTest, OutputIsLeftAloneWhenTheInputCannotBeRead) {
    VelkTDC tdc;
    load_two_channels(tdc);
    write("out.txt", "precious");
    write("raw.txt", std::string(raw_header) + "1\t0\t1\t1\t1\t1\n");
    // Each of these three calls fails before the output is opened for writing, so "precious"
    // survives: a missing input, a directory, and an input that is also the output.
    EXPECT_FALSE(tdc.convert_file(path("typo.txt"), path("out.txt")));
    EXPECT_FALSE(tdc.convert_file(dir.string(), path("out.txt")));
    EXPECT_FALSE(tdc.convert_file(path("out.txt"), path("out.txt")));
    EXPECT_EQ(read("out.txt"), "precious");
    EXPECT_EQ(logs.at(el::Level::Warning),
              (Lines{"File " + path("typo.txt") + " does not exist!",
                     "File " + dir.string() + " does not exist!",
                     "Unable to open " + path("out.txt") + " for writing! It is the input file."}));

    logs.clear();
    // When the output cannot be opened, no conversion summary is logged.
    EXPECT_FALSE(tdc.convert_file(path("raw.txt"), path("no/such/dir/out.txt")));
    EXPECT_EQ(logs.at(el::Level::Warning),
              (Lines{"Unable to open " + path("no/such/dir/out.txt") + " for writing!"}));
    EXPECT_FALSE(logs.has(el::Level::Info, "Done! 0 events were converted."));
}

TEST_F(TdcFilesTest, FailedWriteEndsTheConversionWithItsReason) {
    VelkTDC tdc;
    load_two_channels(tdc);
    write("raw.txt", std::string(raw_header) + "1\t0\t1\t1\t1\t1\n");
    // A write error ends the conversion with a throw that carries the system's reason.
    EXPECT_EQ(thrown_by([&] { tdc.convert_file(path("raw.txt"), "/dev/full"); }),
              "Cannot write /dev/full: No space left on device");
}

TEST_F(TdcFilesTest, CoarseWrapAroundIsCorrectedPerChannelAndRestartsWithEachFile) {
    VelkTDC tdc;
    // With 4 coarse bits the counter wraps every 16 × 5000 = 80000 ps. A drop of more than 8
    // periods on the same channel counts as one wrap.
    load_two_channels(tdc, 4);  // a 16-period counter: 80 000 ps at 200 MHz, half range 8
    write("raw.txt", std::string(raw_header) +
                         "0\t0\t14\t0\t0\t0\n"   // 14 periods
                         "1\t0\t3\t0\t0\t0\n"    // 14 > 3 + 8: wrapped
                         "2\t1\t2\t0\t0\t0\n"    // channel 1 has not wrapped
                         "3\t0\t11\t0\t0\t0\n"   // rising again
                         "4\t0\t3\t0\t0\t0\n");  // a drop of exactly 8 is no wrap
    // Event 0: 14 × 5000 + 100 = 70100. Event 1 wraps (14 > 3 + 8): 80000 + 3 × 5000 + 100. Event
    // 3 at 11 keeps the offset. Event 4 drops by exactly 8, which is not more than 8, so the
    // offset stays at 80000.
    const std::string expected =
        std::string(calibrated_header) + calibrated(0, 0, 70100, 100) +
        calibrated(1, 0, 80000 + 15100, 100) + calibrated(2, 1, 11000, 1000) +
        calibrated(3, 0, 80000 + 55100, 100) + calibrated(4, 0, 80000 + 15100, 100);
    // The second run gives the same output, so the wrap offset restarts with each file and does
    // not carry over from the first.
    for (int run = 0; run < 2; ++run) {
        tdc.convert_file(path("raw.txt"), path("out.txt"));
        EXPECT_EQ(read("out.txt"), expected) << "run " << run;
    }
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());  // no "Overflow!" from a file
}

TEST_F(TdcFilesTest, BadRawRowsAreReportedAndSkipped) {
    VelkTDC tdc;
    load_two_channels(tdc);
    // 3 << 19 = 1572864 bytes on one line, the size the warning reports.
    const std::string huge(3 << 19, 'z');  // longer than a read block: 1.5 MiB, no line feed
    std::string raw = std::string(raw_header) +
                      "0\t0\t1\t0\t0\t0\n"    // line 2
                      "1\t0\t1\t0\t0\n"       // 5 fields
                      "2\t0\t1\t0\t0\t0\t\n"  // 7 fields
                      "3\t2\t1\t0\t0\t0\n"    // a user writer's value: no TDC event
                      "4\t0\t1\t256\t0\t0\n"  // fine code beyond the tables
                      "5\t0\t1\t0\t0\t999\n"  // fine code beyond the tables
                      "6\t0\tx\t0\t0\t0\n"    // not a number
                      "7\t-1\t1\t0\t0\t0\n"   // not unsigned
                      "8\t0\t1\t0\t4294967296\t0\n" +
                      huge + "\n" + "9\t1\t1\t0\t0\t0\r\n";
    write("raw.txt", raw);
    tdc.convert_file(path("raw.txt"), path("out.txt"));
    // Event 0: 1 × 5000 + 100 = 5100. Event 9, on channel 1 and ending in CR LF: 5000 + 1000 =
    // 6000, width 2000 − 1000.
    EXPECT_EQ(read("out.txt"), std::string(calibrated_header) + calibrated(0, 0, 5100, 100) +
                                   calibrated(9, 1, 6000, 1000));
    const std::string at = " of " + path("raw.txt") + ": ";
    const std::string not_number = "a field is not an unsigned integer of its range: '";
    EXPECT_EQ(
        logs.at(el::Level::Warning),
        (Lines{
            "Skipping line 3" + at + "5 fields where 6 are expected: '1\t0\t1\t0\t0'",
            "Skipping line 4" + at + "7 fields where 6 are expected: '2\t0\t1\t0\t0\t0\t'",
            "Skipping line 6" + at + "a fine code is beyond the 256 of the calibration tables: " +
                "'4\t0\t1\t256\t0\t0'",
            "Skipping line 7" + at + "a fine code is beyond the 256 of the calibration tables: " +
                "'5\t0\t1\t0\t0\t999'",
            "Skipping line 8" + at + not_number + "6\t0\tx\t0\t0\t0'",
            "Skipping line 9" + at + not_number + "7\t-1\t1\t0\t0\t0'",
            "Skipping line 10" + at + not_number + "8\t0\t1\t0\t4294967296\t0'",
            "Skipping line 11" + at + "1 fields where 6 are expected: '" + huge.substr(0, 80) +
                "... (1572864 bytes)'",
            "8 lines of " + path("raw.txt") + " were skipped"}));
    EXPECT_TRUE(logs.has(el::Level::Debug, "1 values of the DAQ's user writers are no TDC events"));
    EXPECT_TRUE(logs.has(el::Level::Info, "Done! 2 events were converted."));
}

TEST_F(TdcFilesTest, LongFilesStreamAcrossBlocksLineForLine) {
    VelkTDC tdc;
    load_two_channels(tdc);
    // About 2 MiB in and 3 MiB out: lines cross the read and write block boundaries.
    std::string raw = raw_header, expected = calibrated_header;
    for (uint64_t i = 0; i < 90000; ++i) {
        const int c = static_cast<int>(i % 2);
        const uint64_t k = i % 64;
        raw += std::to_string(i) + "\t" + std::to_string(c) + "\t" + std::to_string(i) + "\t" +
               std::to_string(k) + "\t1\t" + std::to_string(63 - k) + (i % 3 ? "\n" : "\r\n");
        // Channel 0 rises at 100 + k and falls at 200 + k; channel 1 at 1000 + 10k and 2000 + 10k.
        const int64_t rise = c == 0 ? 100 + k : 1000 + 10 * k;
        const int64_t fall = c == 0 ? 200 + 63 - k : 2000 + 10 * (63 - k);
        expected += calibrated(i, c, i * 5000 + rise, 5000 + fall - rise);
    }
    write("raw.txt", raw);
    tdc.convert_file(path("raw.txt"), path("out.txt"));
    // EXPECT_TRUE on the comparison keeps a failure from printing both multi-megabyte strings, as
    // EXPECT_EQ would.
    EXPECT_TRUE(read("out.txt") == expected);
    EXPECT_TRUE(logs.has(el::Level::Info, "Done! 90000 events were converted."));
}

// A falling-edge centre below the rising-edge one with no coarse width is a small negative width.
TEST_F(TdcFilesTest, NegativeWidthIsWrittenSigned) {
    VelkTDC tdc;
    load_two_channels(tdc);
    write("raw.txt", std::string(raw_header) + "0\t0\t0\t63\t0\t0\n");
    // Table 1 is channel 0's falling edge. Width = 0 × 5000 + 150 − 163 = −13.
    tdc.cal_tables[1][0] = 150;  // falls at 150, rises at 163
    tdc.convert_file(path("raw.txt"), path("out.txt"));
    EXPECT_EQ(read("out.txt"), std::string(calibrated_header) + calibrated(0, 0, 163, -13));
}

}  // namespace
