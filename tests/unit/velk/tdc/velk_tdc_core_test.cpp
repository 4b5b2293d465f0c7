// The TDC core on the register model of the core: its control switches, its readings, and the
// handling of decoded batches in the three modes, driven directly as the decoder's emitter
// would.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "tdc_fixture.h"
#include "thrown_by.h"
#include "velk/tdc/velk_tdc.h"

namespace {

using Bytes = std::vector<BYTE>;
using Lines = std::vector<std::string>;

// 5 fine bits, 3 coarse width bits and 10 coarse timestamp bits make a 23-bit event: 32 fine codes
// per table and a coarse range of 1024.
constexpr TdcGeometry kGeometry{5, 3, 10};
constexpr const char* kCalibratedHeader = "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS";
constexpr const char* kRawHeader = "#EVT\t#WID\tCOARSE_TIME\tFINE_TIME\tCOARSE_WIDTH\tFINE_WIDTH";

class VelkTdcTest : public VelkBoardTest {
  protected:
    void SetUp() override {
        VelkBoardTest::SetUp();
        // The file name includes the test's name, so each test has its own file; TearDown deletes
        // it.
        output = ::testing::TempDir() + "velk_tdc_core_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    }
    void TearDown() override {
        std::filesystem::remove(output);
        VelkBoardTest::TearDown();
    }

    // A TDC on a firmware with this geometry; the board traffic of its creation is forgotten.
    std::unique_ptr<VelkTDC> make_tdc(TdcGeometry g, BYTE channels,
                                      const std::vector<BYTE>& user_writers = {}) {
        // discover() runs after the capability registers are loaded so the board reads this
        // geometry. VelkTDC is built on that board, and the traffic from both steps is then
        // forgotten.
        load_tdc_firmware(core, g, channels, user_writers);
        board->discover();
        auto tdc = std::make_unique<VelkTDC>(*board);
        forget_traffic();
        return tdc;
    }

    // Hands the batches to process_events with the output going to the test's file, and
    // returns what the file holds.
    std::string run_batches(VelkTDC& tdc,
                            const std::vector<std::pair<int, std::vector<uint64_t>>>& batches) {
        tdc.sink.open(output);
        // A large interval counted from now keeps progress lines out of the logs these tests
        // compare.
        tdc.progress_interval = 3'600'000;
        tdc.t_last_progress = std::chrono::steady_clock::now();
        for (const auto& [writer, words] : batches) {
            // process_events is given a mutable pointer, so each batch is copied out of the const
            // argument first.
            std::vector<uint64_t> copy = words;
            tdc.process_events(writer, static_cast<int>(copy.size()), copy.data());
        }
        tdc.sink.close();
        return file_text(output);
    }

    std::string output;
};

std::string calibrated_line(uint64_t event, int channel, uint64_t ts, int64_t width) {
    char text[96];
    // Event and channel are unpadded; the timestamp is right-aligned in 15 columns and the width
    // is signed, matching append_calibrated_line.
    std::snprintf(text, sizeof text, "%" PRIu64 "\t%d\t%15" PRIu64 "\t%" PRId64, event, channel, ts,
                  width);
    return text;
}

// Bin centres that differ per channel and edge, so that a wrong table shows.
void fill_tables(VelkTDC& tdc) {
    // Entry k of table t is 100 t + 10 k + 5. The tests read table 2 c as channel c's rising edge
    // and 2 c + 1 as its falling edge, so channel 3 code 3 rising gives 635.
    tdc.allocate_tables();
    for (size_t t = 0; t < tdc.cal_tables.size(); ++t)
        for (size_t k = 0; k < VelkTDC::fine_codes; ++k)
            tdc.cal_tables[t][k] = static_cast<double>(100 * t + 10 * k + 5);
    tdc.coarse_period_ps = 5000;  // 200 MHz
    // One overflow adds the full 10-bit coarse range: 1024 periods of 5000 ps.
    tdc.overflow_increment = 1024 * 5000.0;
}

struct SwitchCase {
    const char* name;
    std::function<void(VelkTDC&, bool)> action;
    BYTE reg;
    unsigned bit;
    const char* what;  // the Debug line after "Enabling"/"Disabling"
};

TEST_F(VelkTdcTest, SwitchesSetAndClearOnlyTheirOwnBit) {
    auto tdc = make_tdc(kGeometry, 8);
    const SwitchCase cases[] = {
        {"coarse reset", [](VelkTDC& t, bool on) { t.en_coarse_rst(on); }, 14, 3,
         " coarse reset..."},
        {"trigger filter", [](VelkTDC& t, bool on) { t.en_trg_filt(on); }, 14, 4,
         " TDC filter by trigger..."},
        {"CRT master", [](VelkTDC& t, bool on) { t.en_crt_master(on); }, 14, 5,
         " TDC CRT Master mode..."},
        {"CRT filter", [](VelkTDC& t, bool on) { t.en_crt_filt(on); }, 14, 6,
         " TDC filter by coincidence trigger (CRT)..."},
        {"channel 0", [](VelkTDC& t, bool on) { t.channel_enable(0, on); }, 15, 0,
         " TDC channel #0..."},
        {"channel 4", [](VelkTDC& t, bool on) { t.channel_enable(4, on); }, 16, 0,
         " TDC channel #4..."},
        {"channel 7", [](VelkTDC& t, bool on) { t.channel_enable(7, on); }, 16, 6,
         " TDC channel #7..."},
        {"pulse 5", [](VelkTDC& t, bool on) { t.channel_calib_pulse(5, on); }, 16, 3,
         " calibration pulse in TDC channel #5..."},
        {"pulse 2", [](VelkTDC& t, bool on) { t.channel_calib_pulse(2, on); }, 15, 5,
         " calibration pulse in TDC channel #2..."},
    };
    for (const SwitchCase& c : cases) {
        for (bool on : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (on ? " on" : " off"));
            // An on-switch starts from all bits clear and an off-switch from all bits set.
            // Touching any other bit would therefore change the expected byte.
            const BYTE before = on ? 0x00 : 0xFF;
            const auto after = static_cast<BYTE>(on ? 1u << c.bit : 0xFFu & ~(1u << c.bit));
            core.internal[c.reg] = before;
            forget_traffic();
            c.action(*tdc, on);
            EXPECT_EQ(core.internal[c.reg], after);
            EXPECT_EQ(core.requests,
                      (std::vector<Bytes>{{0x80, 0x01, c.reg}, {0x50, 0x01, c.reg, after}}));
            EXPECT_EQ(lines_at(el::Level::Debug).front(),
                      std::string(on ? "Enabling" : "Disabling") + c.what);
        }
    }
}

TEST_F(VelkTdcTest, SwitchesRefuseMissingChannelsAndOfflineInstances) {
    auto tdc = make_tdc(kGeometry, 8);
    // Channel 8 is one past the last of 8 channels. It is refused before any request, as
    // core.requests shows below.
    EXPECT_EQ(thrown_by([&] { tdc->channel_enable(8, true); }),
              "TDC channel #8 does not exist: the firmware has 8 channels");
    // 65535 shows the channel number is reported in full, with no wrapping into range.
    EXPECT_EQ(thrown_by([&] { tdc->channel_calib_pulse(65535, true); }),
              "TDC channel #65535 does not exist: the firmware has 8 channels");
    EXPECT_TRUE(core.requests.empty());

    // A default-constructed VelkTDC has no board, and every call that needs the board throws the
    // same message.
    VelkTDC offline;
    const std::string no_board = "This TDC has no board: an offline instance only converts files";
    EXPECT_EQ(thrown_by([&] { offline.en_crt_master(true); }), no_board);
    EXPECT_EQ(thrown_by([&] { offline.channel_enable(0, true); }), no_board);
    EXPECT_EQ(thrown_by([&] { offline.get_pll_ref_clk_frequency(1); }), no_board);
    EXPECT_EQ(thrown_by([&] { offline.check_readout_error_counters(); }), no_board);
    EXPECT_EQ(thrown_by([&] { offline.do_acq_step(150); }), no_board);
}

TEST_F(VelkTdcTest, ReferenceClockIsTheMeanOfSeparateSingleRegisterReads) {
    auto tdc = make_tdc(kGeometry, 4);
    const BYTE reg = tdc->firmware_specs.ref_clk_reg;
    // The firmware's measurement jitters between two values. The register by value: the TDC's
    // destructor still writes after `reg` has gone.
    core.internal[reg] = 59;
    fake().on_write = [&, reg](const Bytes& bytes) {
        core.handle(fake(), bytes);
        // After each request the register flips between 59 and 62. With 100 separate reads that
        // makes 50 of each, and a mean of 60.5.
        core.internal[reg] = core.internal[reg] == 59 ? 62 : 59;
    };
    EXPECT_DOUBLE_EQ(tdc->get_pll_ref_clk_frequency(100), 60.5);
    // Each reading is a separate one-register read, never one multi-register read.
    EXPECT_EQ(core.requests, std::vector<Bytes>(100, Bytes{0x80, 0x01, reg}));
    EXPECT_TRUE(logs.has(el::Level::Debug, "PLL Ref. Clock Frequency = 60.5 MHz (100 averages)"));

    forget_traffic();
    // Zero readings is refused before any request, so there is no division by a count of zero.
    EXPECT_EQ(thrown_by([&] { tdc->get_pll_ref_clk_frequency(0); }),
              "The reference clock frequency needs at least one reading, not 0");
    EXPECT_TRUE(core.requests.empty());
}

struct CounterCase {
    BYTE reg0, reg1;
    std::vector<int16_t> enabled;
    bool errors;
};

TEST_F(VelkTdcTest, ReadoutErrorCountersAreNibblesOfOneReadOfHalfAsManyRegisters) {
    auto tdc = make_tdc(kGeometry, 3);
    const BYTE base = tdc->firmware_specs.error_counters_base;
    const CounterCase cases[] = {
        {0x21, 0xF3, {0, 0, 0}, false},
        {0x21, 0xF3, {0, 0, 1}, true},
        {0x21, 0xF3, {1, 0, 0}, true},
        {0x00, 0xF0, {1, 1, 1}, false},  // the high nibble of the last register is no channel
        {0x20, 0x03, {1}, false},        // channel 2 counts, but only channel 0 has a flag
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.reg0} << " " << int{c.reg1});
        core.internal[base] = c.reg0;
        core.internal[base + 1] = c.reg1;
        tdc->channel_enabled = c.enabled;
        forget_traffic();
        const bool errors = tdc->check_readout_error_counters();
        EXPECT_EQ(errors, c.errors);
        // Three channels at one nibble each need two registers, fetched in a single two-register
        // read.
        EXPECT_EQ(core.requests,
                  (std::vector<Bytes>{{0x80, 0x02, base, static_cast<BYTE>(base + 1)}}));
        // The input is emptied before the read.
        EXPECT_EQ(fake().calls.front().rfind("GetQueueStatus", 0), 0u);
        const Lines debug = lines_at(el::Level::Debug);
        for (unsigned ch = 0; ch < 3; ++ch) {
            // The channel number selects the register (ch / 2, written here for three channels)
            // and the nibble (odd channels take the high one).
            const unsigned counter = ((ch < 2 ? c.reg0 : c.reg1) >> (ch % 2 ? 4 : 0)) & 0xF;
            EXPECT_NE(std::find(debug.begin(), debug.end(),
                                "TDC_READOUT_ERR_CNT[Ch=" + std::to_string(ch) +
                                    "] = " + std::to_string(counter)),
                      debug.end());
        }
    }
}

TEST_F(VelkTdcTest, ReadoutErrorCountersOfNoChannelsReadNothing) {
    auto tdc = make_tdc(kGeometry, 0);
    // Zero channels need zero registers, so nothing is read and no error is reported.
    EXPECT_FALSE(tdc->check_readout_error_counters());
    EXPECT_TRUE(core.requests.empty());
}

TEST_F(VelkTdcTest, CoarseResetDetectedIsBit5OfTheStatusRegister) {
    auto tdc = make_tdc(kGeometry, 4);
    for (auto [status, detected] :
         {std::pair{0x20, true}, std::pair{0xDF, false}, std::pair{0x2F, true}}) {
        core.internal[8] = static_cast<BYTE>(status);
        forget_traffic();
        EXPECT_EQ(tdc->coarse_rst_detected(), detected) << status;
        EXPECT_EQ(core.requests, (std::vector<Bytes>{{0x80, 0x01, 8}}));
    }
}

struct RawCase {
    TdcGeometry geometry;
    uint64_t coarse_time, fine_time, coarse_width, fine_width;
};

TEST_F(VelkTdcTest, RawModeWritesTheFieldsOfEveryGeometry) {
    // Each value fills its field to the top where it can, e.g. 1023 for ten coarse bits and 31 for
    // five fine bits, so a field cut short or shifted would show.
    const RawCase cases[] = {
        {{5, 3, 10}, 1023, 31, 7, 30},
        {{8, 6, 20}, 0xABCDE, 0xFF, 0x2A, 0x01},
        {{8, 0, 16}, 0xFFFF, 0x80, 0, 0x7F},
        {{1, 1, 1}, 1, 0, 1, 1},
        {{8, 8, 40}, 0xFEDCBA9876, 0x12, 0xFF, 0xEE},  // exactly 64 bits
        {{4, 12, 30}, 0x2AAAAAAA, 0x9, 0xABC, 0x6},
    };
    for (const RawCase& c : cases) {
        const TdcGeometry& g = c.geometry;
        SCOPED_TRACE(testing::Message() << "fb " << g.fine_bits << " cw " << g.coarse_width_bits
                                        << " ct " << g.coarse_ts_bits);
        auto tdc = make_tdc(g, 4);
        tdc->mode = VelkTDC::MODE_RAW;
        const uint64_t word = raw_word(g, c.coarse_time, c.fine_time, c.coarse_width, c.fine_width);
        const unsigned total = 2 * g.fine_bits + g.coarse_width_bits + g.coarse_ts_bits;
        // Bits above the fields are not the event's.
        const uint64_t noise = total < 64 ? ~uint64_t{0} << total : 0;
        // The batch's second word is all zeros, so it gives a second line of zero fields with
        // event number 1.
        const std::string text = run_batches(*tdc, {{2, {word | noise, 0}}});
        const std::string fields =
            std::to_string(c.coarse_time) + "\t" + std::to_string(c.fine_time) + "\t" +
            std::to_string(c.coarse_width) + "\t" + std::to_string(c.fine_width);
        EXPECT_EQ(text, std::string(kRawHeader) + "\n0\t2\t" + fields + "\n1\t2\t0\t0\t0\t0\n");
    }
}

TEST_F(VelkTdcTest, CalibratedLinesNumberEventsAcrossBatchesAndChannels) {
    auto tdc = make_tdc(kGeometry, 4);
    fill_tables(*tdc);
    std::vector<uint64_t> channel0(4096);
    for (uint64_t i = 0; i < channel0.size(); ++i)
        channel0[i] = raw_word(kGeometry, i / 8, i % 32, 1, (7 * i) % 32);
    const std::vector<uint64_t> channel3 = {raw_word(kGeometry, 600, 3, 0, 4),
                                            raw_word(kGeometry, 601, 31, 7, 0)};

    const Lines lines = text_lines(run_batches(*tdc, {{0, channel0}, {3, channel3}}));

    ASSERT_EQ(lines.size(), 1 + 4096 + 2u);
    EXPECT_EQ(lines[0], kCalibratedHeader);
    // Bin centre of code k in table t: 100 t + 10 k + 5.
    for (uint64_t i = 0; i < channel0.size(); ++i) {
        const uint64_t rise = 10 * (i % 32) + 5;
        const uint64_t fall = 100 + 10 * ((7 * i) % 32) + 5;
        // Channel 0 reads tables 0 and 1. Width is coarse width times 5000 plus the fall bin minus
        // the rise bin, e.g. 5000 + 105 - 5 for i = 0.
        ASSERT_EQ(lines[1 + i], calibrated_line(i, 0, (i / 8) * 5000 + rise,
                                                static_cast<int64_t>(5000 + fall - rise)));
    }
    // Channel 3 reads tables 6 and 7: rise 600 + 30 + 5 = 635, fall 700 + 40 + 5 = 745, and the
    // width is 110.
    EXPECT_EQ(lines[4097], calibrated_line(4096, 3, 600 * 5000 + 635, 745 - 635));
    // A fall bin smaller than the rise bin is offset by the coarse width: 35000 + 705 - 915 =
    // 34790.
    EXPECT_EQ(lines[4098], calibrated_line(4097, 3, 601 * 5000 + 915, 7 * 5000 + 705 - 915));
    // 3000635 has 7 digits, so it is padded with 8 spaces to fill 15 columns.
    EXPECT_EQ(lines[4097], "4096\t3\t        3000635\t110");
    EXPECT_EQ(tdc->events_seen, 4098u);
    EXPECT_TRUE(lines_at(el::Level::Warning).empty());
}

TEST_F(VelkTdcTest, HistogramModeCountsCodesPerChannelAndWritesNothing) {
    auto tdc = make_tdc(kGeometry, 4);
    tdc->allocate_tables();
    tdc->mode = VelkTDC::MODE_HISTOGRAM;
    const std::vector<uint64_t> words = {raw_word(kGeometry, 5, 3, 1, 1),
                                         raw_word(kGeometry, 6, 3, 2, 2),
                                         raw_word(kGeometry, 7, 31, 0, 2)};
    // Channel 1 fills tables 2 (rising codes 3, 3, 31) and 3 (falling codes 1, 2, 2). Channel 3's
    // single event fills tables 6 and 7.
    EXPECT_EQ(run_batches(*tdc, {{1, words}, {3, {raw_word(kGeometry, 9, 0, 0, 31)}}}), "");
    EXPECT_EQ(tdc->channel_events, (std::vector<uint64_t>{0, 3, 0, 1}));
    EXPECT_EQ(tdc->histograms[2][3], 2.0);
    EXPECT_EQ(tdc->histograms[2][31], 1.0);
    EXPECT_EQ(tdc->histograms[3][1], 1.0);
    EXPECT_EQ(tdc->histograms[3][2], 2.0);
    EXPECT_EQ(tdc->histograms[6][0], 1.0);
    EXPECT_EQ(tdc->histograms[7][31], 1.0);
    double total = 0;
    for (const VelkTDC::Table& t : tdc->histograms)
        for (double v : t) total += v;
    // Four events with two edges each make 8 counts; any count in some other table would raise the
    // total.
    EXPECT_EQ(total, 8.0);
    EXPECT_EQ(tdc->events_seen, 4u);
}

TEST_F(VelkTdcTest, ValuesNoTableCoversAreSkippedButKeepTheirEventNumbers) {
    // Nine fine bits: codes from 256 on have no table entry. Writer 4 is a user DAQ writer.
    constexpr TdcGeometry g{9, 3, 10};
    // With 9 fine bits, 300 and 511 are valid codes that lie past the tables. Only fine has both
    // codes inside them.
    const uint64_t beyond = raw_word(g, 1, 300, 0, 2);
    const uint64_t fine = raw_word(g, 2, 200, 1, 255);
    const uint64_t fall_beyond = raw_word(g, 3, 1, 1, 511);
    const std::vector<std::pair<int, std::vector<uint64_t>>> batches = {
        {4, {fine, fine}}, {0, {beyond, fine, fall_beyond}}};

    // Writer 4 lies past the four TDC channels; the user writer's frame bits are given as 24.
    auto tdc = make_tdc(g, 4, {24});
    fill_tables(*tdc);
    const Lines calibrated = text_lines(run_batches(*tdc, batches));
    // Only the fourth word becomes a line, with event number 3. Skipped words still use their
    // numbers: events 0 to 2 are the two user words and the uncovered word.
    EXPECT_EQ(calibrated, (Lines{kCalibratedHeader,
                                 calibrated_line(3, 0, 2 * 5000 + 2005, 5000 + 2655 - 2005)}));

    tdc = make_tdc(g, 4, {24});
    tdc->mode = VelkTDC::MODE_RAW;
    // Raw mode writes every word, user writers and codes past the tables included.
    EXPECT_EQ(text_lines(run_batches(*tdc, batches)),
              (Lines{kRawHeader, "0\t4\t2\t200\t1\t255", "1\t4\t2\t200\t1\t255",
                     "2\t0\t1\t300\t0\t2", "3\t0\t2\t200\t1\t255", "4\t0\t3\t1\t1\t511"}));

    tdc = make_tdc(g, 4, {24});
    tdc->allocate_tables();
    tdc->mode = VelkTDC::MODE_HISTOGRAM;
    run_batches(*tdc, batches);
    // Histograms count only channel 0's covered event, yet events_seen still counts all five
    // words.
    EXPECT_EQ(tdc->channel_events, (std::vector<uint64_t>{1, 0, 0, 0}));
    EXPECT_EQ(tdc->histograms[0][200], 1.0);
    EXPECT_EQ(tdc->histograms[1][255], 1.0);
    EXPECT_EQ(tdc->events_seen, 5u);
}

TEST_F(VelkTdcTest, TablesNotYetAllocatedAreNeverIndexed) {
    auto tdc = make_tdc(kGeometry, 4);
    for (uint8_t mode : {VelkTDC::MODE_CALIBRATED, VelkTDC::MODE_HISTOGRAM}) {
        tdc->mode = mode;
        // events_seen is reset so that each mode's count starts from zero.
        tdc->events_seen = 0;
        const std::string text = run_batches(*tdc, {{0, {raw_word(kGeometry, 1, 2, 3, 4)}}});
        EXPECT_EQ(text,
                  mode == VelkTDC::MODE_CALIBRATED ? kCalibratedHeader + std::string("\n") : "");
        EXPECT_EQ(tdc->events_seen, 1u);
    }
}

TEST_F(VelkTdcTest, EmptyBatchesWriteNoHeader) {
    auto tdc = make_tdc(kGeometry, 4);
    fill_tables(*tdc);
    std::vector<uint64_t> none;
    // Batches with no words open no output at all, not even the header.
    EXPECT_EQ(run_batches(*tdc, {{0, none}, {1, none}}), "");
    EXPECT_EQ(tdc->events_seen, 0u);
}

TEST_F(VelkTdcTest, EventNumbersCarryIntoNewDigits) {
    auto tdc = make_tdc(kGeometry, 4);
    fill_tables(*tdc);
    // The runs cross 9 to 10, 99,999,999 to 100,000,000, and end at the largest 64-bit value,
    // 18446744073709551615.
    for (uint64_t start :
         {uint64_t{8}, uint64_t{99'999'998}, uint64_t{18'446'744'073'709'551'613u}}) {
        SCOPED_TRACE(start);
        tdc->events_seen = start;
        const Lines lines = text_lines(
            run_batches(*tdc, {{1, std::vector<uint64_t>(3, raw_word(kGeometry, 0, 0, 0, 0))}}));
        ASSERT_EQ(lines.size(), 3u);
        for (uint64_t i = 0; i < 3; ++i)
            EXPECT_EQ(lines[i], calibrated_line(start + i, 1, 205, 100));
    }
}

struct WrapCase {
    const char* name;
    uint64_t first, second;
    bool overflow;
};

TEST_F(VelkTdcTest, CoarseCounterDropsOfMoreThanHalfTheRangeAddOneRange) {
    // Ten coarse bits: half the range is 512.
    const WrapCase cases[] = {
        {"drop of 513", 1000, 487, true},
        {"drop of exactly 512", 1000, 488, false},
        {"full wrap", 1023, 0, true},
        {"rise", 10, 900, false},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto tdc = make_tdc(kGeometry, 4);
        fill_tables(*tdc);
        uint64_t ts = 0, width = 0;
        tdc->convert_raw_data(2, 0, 0, 0, c.first, ts, width);
        // Writer 2 reads table 4, whose code 0 bin is 405.
        EXPECT_EQ(ts, c.first * 5000 + 405);
        tdc->convert_raw_data(2, 0, 0, 0, c.second, ts, width);
        // A wrap is a drop of more than half the 1024 range. 1000 to 487 drops 513 and adds 1024
        // periods; 1000 to 488 drops exactly 512 and adds nothing.
        const uint64_t range = c.overflow ? 1024 * 5000 : 0;
        EXPECT_EQ(ts, range + c.second * 5000 + 405);
        EXPECT_EQ(lines_at(el::Level::Warning), c.overflow ? Lines{"Overflow!"} : Lines{});
        // The other channels keep their own counters and offsets.
        tdc->convert_raw_data(1, 0, 0, 0, 0, ts, width);
        // Channel 1 has seen no earlier value, so its first word adds no range even after channel
        // 2 wrapped.
        EXPECT_EQ(ts, 205u);
        // A second wrap adds a second range.
        tdc->convert_raw_data(2, 0, 0, 0, c.second + 1, ts, width);
        tdc->convert_raw_data(2, 0, 0, 0, 0, ts, width);
        // The drop from second + 1 to 0 wraps only when it exceeds 512. Only the "rise" case, 901
        // to 0, passes that test.
        const bool wraps_again = c.second + 1 > 512;
        EXPECT_EQ(ts, range + (wraps_again ? 1024 * 5000 : 0) + 405);
    }
}

// The timestamp is right-aligned in 15 characters whatever its number of digits; longer ones
// are not cut; the width is signed.
TEST(CalibratedLineTest, TimestampFieldAndSignedWidth) {
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "              0"},
        {9, "              9"},
        {10, "             10"},
        {99999999999999, " 99999999999999"},
        {100000000000000, "100000000000000"},
        {1000000000000000, "1000000000000000"},
        {UINT64_MAX, "18446744073709551615"},
    };
    for (const auto& [ts, field] : cases) {
        std::string line;
        // The width is given as a uint64_t holding -7 and printed signed; event and channel are
        // passed already as text.
        VelkTDC::append_calibrated_line(line, "12", "3", ts, static_cast<uint64_t>(-7));
        EXPECT_EQ(line, "12\t3\t" + field + "\t-7\n");
    }
}

// A calibration file can claim a counter wider than the 64-bit word: no drop is a wrap then.
TEST_F(VelkTdcTest, CountersWiderThanTheWordNeverWrap) {
    auto tdc = make_tdc(kGeometry, 4);
    fill_tables(*tdc);
    for (const uint8_t bits : {65, 200, 255}) {
        SCOPED_TRACE(int(bits));
        tdc->coarse_ts_bits = bits;
        // From UINT64_MAX to 3 is the biggest possible drop. With a range wider than 64 bits it
        // still counts as no wrap.
        tdc->prev_coarse[2] = UINT64_MAX;
        uint64_t ts = 0, width = 0;
        // convert returns false for no overflow, and the timestamp gets no added range.
        EXPECT_FALSE(tdc->convert(2, 0, 0, 0, 3, ts, width));
        EXPECT_EQ(ts, 3 * 5000 + 405);
    }
}

TEST_F(VelkTdcTest, CalibratedModeReportsEachWrapOnce) {
    auto tdc = make_tdc(kGeometry, 4);
    fill_tables(*tdc);
    const Lines lines = text_lines(run_batches(
        *tdc, {{0,
                {raw_word(kGeometry, 1000, 0, 0, 0), raw_word(kGeometry, 3, 0, 0, 0),
                 raw_word(kGeometry, 700, 0, 0, 0), raw_word(kGeometry, 100, 0, 0, 0)}}}));
    ASSERT_EQ(lines.size(), 5u);
    // After one wrap: one range plus 3 periods plus table 0's code 0 bin of 5. The width 100 is
    // 105 - 5 from tables 1 and 0.
    EXPECT_EQ(lines[2], calibrated_line(1, 0, 1024 * 5000 + 3 * 5000 + 5, 100));
    // The second wrap adds another range on top of the first.
    EXPECT_EQ(lines[4], calibrated_line(3, 0, 2 * 1024 * 5000 + 100 * 5000 + 5, 100));
    EXPECT_EQ(lines_at(el::Level::Warning), (Lines{"Overflow!", "Overflow!"}));
}

TEST_F(VelkTdcTest, ProgressLinesFollowTheInterval) {
    auto tdc = make_tdc(kGeometry, 4);
    fill_tables(*tdc);
    tdc->sink.open(output);
    std::vector<uint64_t> words(2, raw_word(kGeometry, 1, 1, 1, 1));
    const auto now = std::chrono::steady_clock::now();
    tdc->t_start = now - std::chrono::seconds(2);
    // The last progress line is 2 s old, more than the 1000 interval, so the first call logs a
    // line and resets the time. The second call falls within the interval and stays silent.
    tdc->t_last_progress = now - std::chrono::seconds(2);
    tdc->progress_interval = 1000;
    logs.clear();
    tdc->process_events(0, 2, words.data());
    tdc->process_events(0, 2, words.data());
    const Lines info = lines_at(el::Level::Info);
    ASSERT_EQ(info.size(), 1u);
    // Two calls of two events make 4, but the line shows 0.002 kEvents: only the first call's two
    // events had been counted when it was logged.
    EXPECT_EQ(info[0].rfind("Read 0.002 kEvents (", 0), 0u) << info[0];
    EXPECT_NE(info[0].find(" kEvt/s, 0 kBytes/s), 0 errors"), std::string::npos) << info[0];
    EXPECT_GE(tdc->t_last_progress, now);

    // 0: no progress lines at all, however long ago the last one was.
    tdc->progress_interval = 0;
    tdc->t_last_progress = now - std::chrono::seconds(2);
    logs.clear();
    tdc->process_events(0, 2, words.data());
    EXPECT_EQ(lines_at(el::Level::Info), Lines{});
    tdc->sink.close();
}

}  // namespace
