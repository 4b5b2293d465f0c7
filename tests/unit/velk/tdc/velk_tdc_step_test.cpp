// One TDC acquisition step end to end on a board whose DAQ streams a prepared frame stream:
// the settings before the start, the run's order, the event file in each mode, the raw dump,
// the reports and the readout error counters after the stop.
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "tdc_fixture.h"
#include "thrown_by.h"
#include "velk/tdc/velk_tdc.h"
#include "velk/util/sleep.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using Lines = std::vector<std::string>;

// The core behind a streaming board: FakeCore answers the register requests, the DAQ start
// sends `daq` as the FPGA's FIFO would, and the DAQ stop drops what was not read yet. Reads
// wait for data as long as the driver's read time-out. The acquisition's threads read while
// the command's thread writes, so every call takes one lock.
class TdcStreamD2xx : public FakeD2xx {
  public:
    FakeCore core;
    Bytes daq;

    FT_STATUS write(FT_HANDLE handle, const BYTE* buffer, DWORD length, DWORD* done) override {
        std::lock_guard guard(mutex);
        const FT_STATUS status = FakeD2xx::write(handle, buffer, length, done);
        const Bytes request(buffer, buffer + *done);
        core.handle(*this, request);
        if (request == Bytes{0x30, 0x0A}) rx.insert(rx.end(), daq.begin(), daq.end());
        if (request == Bytes{0x30, 0x0B}) rx.clear();
        arrived.notify_all();
        return status;
    }
    FT_STATUS read(FT_HANDLE handle, BYTE* buffer, DWORD length, DWORD* done) override {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !rx.empty(); });
        return FakeD2xx::read(handle, buffer, length, done);
    }
    FT_STATUS get_queue_status(FT_HANDLE handle, DWORD* bytes) override {
        std::lock_guard guard(mutex);
        return FakeD2xx::get_queue_status(handle, bytes);
    }
    FT_STATUS set_bit_mode(FT_HANDLE handle, BYTE mask, BYTE mode) override {
        std::lock_guard guard(mutex);
        return FakeD2xx::set_bit_mode(handle, mask, mode);
    }

  private:
    std::mutex mutex;
    std::condition_variable arrived;
};

// One frame of the DAQ stream: a writer and its value.
struct Frame {
    int writer;
    uint64_t value;
};

// The frames as the FPGA sends them: a junk first byte, each frame most significant bit first
// behind a header of ceil(log2 W) bits and padded to whole bytes, a checkpoint after every
// 16 x N frames, and one trailing byte so that the last checkpoint is followed by data.
Bytes daq_stream(const std::vector<int>& frame_bits, int n, const std::vector<Frame>& frames) {
    const auto header = static_cast<int>(std::ceil(std::log2(double(frame_bits.size()))));
    Bytes out{0x5C};
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        const int bits = header + frame_bits.at(static_cast<size_t>(f.writer));
        const int span = (bits + 7) / 8;
        const uint64_t word = (uint64_t(f.writer) << frame_bits[size_t(f.writer)] | f.value)
                              << (8 * span - bits);
        for (int b = span - 1; b >= 0; --b) out.push_back(static_cast<BYTE>(word >> (8 * b)));
        if ((i + 1) % size_t(16 * n) == 0) out.push_back(0xAA);
    }
    out.push_back(0x00);
    return out;
}

// The order in which the decoder delivers the frames of whole intervals: by writer within
// each interval of 16 x N frames.
std::vector<Frame> delivery_order(const std::vector<Frame>& frames, int n, int writers) {
    std::vector<Frame> out;
    const size_t interval = size_t(16 * n);
    for (size_t start = 0; start + interval <= frames.size(); start += interval)
        for (int w = 0; w < writers; ++w)
            for (size_t i = start; i < start + interval; ++i)
                if (frames[i].writer == w) out.push_back(frames[i]);
    return out;
}

std::string calibrated_line(uint64_t event, int channel, uint64_t ts, int64_t width) {
    char text[96];
    std::snprintf(text, sizeof text, "%" PRIu64 "\t%d\t%15" PRIu64 "\t%" PRId64, event, channel, ts,
                  width);
    return text;
}

class TdcStepTest : public ::testing::Test {
  protected:
    TdcStepTest() : previous_sleep(velk::set_sleep_hook([](unsigned) {})) {
        auto backend = std::make_unique<TdcStreamD2xx>();
        d2xx = backend.get();
        previous_backend = install_d2xx_backend(std::move(backend));
        dir = fs::path(::testing::TempDir()) /
              (std::string("velk_tdc_step_") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TdcStepTest() override {
        tdc.reset();
        board.reset();
        ftdi.reset();
        install_d2xx_backend(std::move(previous_backend));
        velk::set_sleep_hook(previous_sleep);
        fs::remove_all(dir);
    }

    void make_tdc(TdcGeometry g, BYTE channels, const std::vector<BYTE>& user_writers = {}) {
        tdc.reset();
        board.reset();
        ftdi.reset();
        load_tdc_firmware(d2xx->core, g, channels, user_writers);
        ftdi = std::make_unique<FTDI2XXBoard>(0, make_node("KX0042A", "B-KSX-T-002-01 A", 0x21));
        board = std::make_unique<VelkBoard>(ftdi.get());
        board->discover();
        tdc = std::make_unique<VelkTDC>(*board);
        // Bin centre of code k in table t: 100 t + 10 k + 5; a 200 MHz coarse clock.
        tdc->allocate_tables();
        for (size_t t = 0; t < tdc->cal_tables.size(); ++t)
            for (size_t k = 0; k < VelkTDC::fine_codes; ++k)
                tdc->cal_tables[t][k] = static_cast<double>(100 * t + 10 * k + 5);
        tdc->coarse_period_ps = 5000;
        tdc->overflow_increment = std::ldexp(5000.0, g.coarse_ts_bits);
        tdc->set_file_names((dir / "dump").string(), output(), "", "");
        // Single-byte packets: every byte reaches the decoder before the stop.
        tdc->set_acquisition_params(0, 0, 3'600'000, 1, 1, 0, 20, 0, 0);
        forget_traffic();
    }

    void forget_traffic() {
        d2xx->core.requests.clear();
        d2xx->calls.clear();
        logs.clear();
    }

    std::string output() const { return (dir / "events.txt").string(); }

    UsbLogCapture logs;
    velk::SleepHook previous_sleep;
    TdcStreamD2xx* d2xx;
    std::unique_ptr<D2xxBackend> previous_backend;
    fs::path dir;
    std::unique_ptr<FTDI2XXBoard> ftdi;
    std::unique_ptr<VelkBoard> board;
    std::unique_ptr<VelkTDC> tdc;
};

constexpr TdcGeometry kGeometry{5, 3, 10};

// Two checkpoint intervals of channels 0 and 1 in turn.
std::vector<Frame> two_intervals() {
    std::vector<Frame> frames;
    for (uint64_t i = 0; i < 32; ++i)
        frames.push_back({int(i % 2), raw_word(kGeometry, i, i % 32, i % 8, (3 * i) % 32)});
    return frames;
}

TEST_F(TdcStepTest, EachModeWritesItsOutputBetweenTheSettingsAndTheErrorCounters) {
    struct Case {
        const char* name;
        uint8_t mode;
    };
    for (Case c : {Case{"calibrated", VelkTDC::MODE_CALIBRATED}, Case{"raw", VelkTDC::MODE_RAW},
                   Case{"histogram", VelkTDC::MODE_HISTOGRAM}}) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        make_tdc(kGeometry, 4);
        const std::vector<Frame> frames = two_intervals();
        d2xx->daq = daq_stream(tdc->frame_bits, 1, frames);
        tdc->mode = c.mode;
        tdc->events_to_acquire = 32;
        const BYTE base = tdc->firmware_specs.error_counters_base;

        // Two steps: each one numbers its events from 0 and rewrites the file.
        for (int step = 0; step < 2; ++step) {
            SCOPED_TRACE(step);
            forget_traffic();
            tdc->do_acq_step(150);

            EXPECT_EQ(d2xx->core.requests,
                      (std::vector<Bytes>{{0x50, 0x01, 10, 0},  // no rate limit
                                          {0x50, 0x01, 11, 3},  // 20 ns at 150 MHz: 3 cycles
                                          {0x50, 0x01, 9, 1},
                                          {0x30, 0x0A},
                                          {0x30, 0x0B},
                                          {0x80, 0x02, base, BYTE(base + 1)}}));
            // The clock is switched on for the run and left on.
            EXPECT_EQ(d2xx->count_calls("SetBitMode"), 1);
            EXPECT_EQ(d2xx->count_calls("SetBitMode ff 40"), 1);

            Lines expected;
            const std::vector<Frame> delivered = delivery_order(frames, 1, 4);
            if (c.mode == VelkTDC::MODE_CALIBRATED) {
                expected.push_back("#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS");
                for (size_t e = 0; e < delivered.size(); ++e) {
                    const uint64_t w = delivered[e].value;
                    const int ch = delivered[e].writer;
                    const uint64_t rise = 100 * 2 * ch + 10 * ((w >> 8) & 31) + 5;
                    const uint64_t fall = 100 * (2 * ch + 1) + 10 * (w & 31) + 5;
                    expected.push_back(
                        calibrated_line(e, ch, (w >> 13) * 5000 + rise,
                                        static_cast<int64_t>(((w >> 5) & 7) * 5000 + fall - rise)));
                }
            } else if (c.mode == VelkTDC::MODE_RAW) {
                expected.push_back("#EVT\t#WID\tCOARSE_TIME\tFINE_TIME\tCOARSE_WIDTH\tFINE_WIDTH");
                for (size_t e = 0; e < delivered.size(); ++e) {
                    const uint64_t w = delivered[e].value;
                    expected.push_back(
                        std::to_string(e) + "\t" + std::to_string(delivered[e].writer) + "\t" +
                        std::to_string(w >> 13) + "\t" + std::to_string((w >> 8) & 31) + "\t" +
                        std::to_string((w >> 5) & 7) + "\t" + std::to_string(w & 31));
                }
            }
            if (c.mode == VelkTDC::MODE_HISTOGRAM) {
                EXPECT_FALSE(fs::exists(output()));
                EXPECT_EQ(tdc->channel_events,
                          (std::vector<uint64_t>{16u * (step + 1), 16u * (step + 1), 0, 0}));
            } else {
                EXPECT_EQ(text_lines(file_text(output())), expected);
                EXPECT_TRUE(logs.has(el::Level::Info, "Writing data to " + output()));
            }
            EXPECT_EQ(tdc->events_seen, 32u);

            // Every byte received, as one hex line each.
            const std::string dump = file_text((dir / "dump_150mhz.txt").string());
            EXPECT_EQ(dump.size(), 5 * d2xx->daq.size());
            EXPECT_EQ(dump.substr(0, 10), "0x5C\n0x00\n");

            const Lines info = logs.at(el::Level::Info);
            ASSERT_GE(info.size(), 2u);
            EXPECT_EQ(info[info.size() - 2].rfind("Read 0.032 kEvents (", 0), 0u);
            char found[96];
            std::snprintf(found, sizeof found, "Found 0 errors and discarded 0 kB out of %g kB",
                          double(d2xx->daq.size()) / 1000);
            EXPECT_EQ(info.back(), found);
            EXPECT_TRUE(logs.at(el::Level::Warning).empty());
            EXPECT_EQ(tdc->interruption, "");
        }
    }
}

TEST_F(TdcStepTest, ValuesNoTableCoversAreCountedAndReportedOnce) {
    // Nine fine bits, and a user writer of 24 bits next to the four TDC channels.
    constexpr TdcGeometry g{9, 3, 10};
    make_tdc(g, 4, {24});
    // Every fourth frame is the user writer's; channel 0's fine times are beyond the tables
    // for even i.
    std::vector<Frame> frames;
    for (uint64_t i = 0; i < 16; ++i) {
        if (i % 4 == 3)
            frames.push_back({4, 0xABCDEF});
        else
            frames.push_back({0, raw_word(g, i, i % 2 == 0 ? 300 + i : i, 1, 2)});
    }
    d2xx->daq = daq_stream(tdc->frame_bits, 1, frames);
    tdc->events_to_acquire = 16;
    tdc->do_acq_step(150);

    // Channel 0's twelve values are delivered first (i = 0 1 2 4 5 6 8 9 10 12 13 14), then
    // the user writer's four: the odd i keep their place in that order.
    Lines expected = {"#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS"};
    for (auto [event, i] : {std::pair<uint64_t, uint64_t>{1, 1}, {4, 5}, {7, 9}, {10, 13}}) {
        const uint64_t rise = 10 * i + 5;
        expected.push_back(
            calibrated_line(event, 0, i * 5000 + rise, static_cast<int64_t>(5000 + 125 - rise)));
    }
    EXPECT_EQ(text_lines(file_text(output())), expected);
    EXPECT_EQ(logs.at(el::Level::Warning),
              Lines{"Skipped 8 events: their channel has no tables or their fine code is beyond "
                    "255"});
    EXPECT_TRUE(logs.has(el::Level::Debug, "4 values of the DAQ's user writers are no TDC events"));
}

TEST_F(TdcStepTest, StepWithoutEventsLeavesAnEmptyFile) {
    make_tdc(kGeometry, 4);
    {
        std::ofstream old(output());
        old << "an earlier run\n";
    }
    tdc->msecs_to_acquire = 30;
    tdc->do_acq_step(150);
    EXPECT_TRUE(fs::exists(output()));
    EXPECT_EQ(file_text(output()), "");
    const Lines info = logs.at(el::Level::Info);
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info[info.size() - 2].rfind("Read 0 kEvents (0 kEvt/s, 0 kBytes/s), 0 errors", 0), 0u)
        << info[info.size() - 2];
    EXPECT_EQ(info.back(), "Found 0 errors and discarded 0 kB out of 0 kB");
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());
}

TEST_F(TdcStepTest, StopRequestEndsTheStepCleanly) {
    make_tdc(kGeometry, 4);
    tdc->events_to_acquire = 1000000;
    tdc->stop_request = [] { return std::string("SIGINT"); };
    tdc->do_acq_step(150);
    EXPECT_EQ(tdc->interruption, "SIGINT");
    EXPECT_EQ(logs.at(el::Level::Warning), Lines{"Acquisition interrupted by SIGINT"});
    // Stopped, counters read, clock left on.
    const std::vector<Bytes>& requests = d2xx->core.requests;
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], (Bytes{0x30, 0x0B}));
    EXPECT_EQ(requests.back()[0], 0x80);
    EXPECT_EQ(d2xx->count_calls("SetBitMode ff 0"), 0);
}

TEST_F(TdcStepTest, MinimumPulseWidthBeyondTheRegisterIsRefusedBeforeAnything) {
    make_tdc(kGeometry, 4);
    {
        std::ofstream old(output());
        old << "an earlier run\n";
    }
    tdc->min_pwidth_ns = 1000;
    EXPECT_EQ(thrown_by([&] { tdc->do_acq_step(400); }),
              "A minimum pulse width of 1000 ns is 400 cycles at 400 MHz: the TDC counts at most "
              "255");
    EXPECT_TRUE(d2xx->core.requests.empty());
    EXPECT_EQ(file_text(output()), "an earlier run\n");
}

}  // namespace
