/*
 * Runs acquisitions on a board whose data channel replays scripted bytes. For decoding and raw
 * runs it checks that the logged steps and the bytes sent to the board keep one order whether the
 * run completes, a read or the consumer throws, or a stop check interrupts it. RunBench owns the
 * scripted board and captures logs only once the board exists, and its steps() turns the Debug log
 * into step names through kSteps. Each case builds a fresh bench, so neither logs nor scripted
 * reads carry over, and NoSleep in the fixture makes the board's pauses instant for every test.
 */
#include "velk/daq/acquisition_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>

#include "stream_d2xx.h"
#include "usb_log_capture.h"
#include "velk/core/velk_board.h"
#include "velk/util/sleep.h"

namespace {

using Lines = std::vector<std::string>;

// The board's fixed pauses cost nothing here.
class NoSleep {
  public:
    // Installs a no-op hook and keeps the one it replaced, so the destructor can put it back even
    // when a test fails midway.
    NoSleep() : previous(velk::set_sleep_hook([](unsigned) {})) {}
    ~NoSleep() { velk::set_sleep_hook(previous); }

  private:
    velk::SleepHook previous;
};

// The Debug lines that mark the steps of a run, by the names used in the expectations.
const std::map<std::string, std::string> kSteps = {
    {"Enabling FTDI clock...", "clock on"},
    {"Sending fast command to disable DAQ", "DAQ stop"},
    {"Sending fast command to enable DAQ", "DAQ start"},
    {"Stopping reader", "reader stop"},
    {"Requested stop for event emmitter", "emitter stop"},
    {"Disabling FTDI clock...", "clock off"},
};

// Raw runs have no emitter, so they lack the emitter stop that decoding runs log between stopping
// the reader and the closing DAQ stop; both stop the DAQ before starting it.
const Lines kRawSteps = {"clock on",    "DAQ stop", "DAQ start", "reader start",
                         "reader stop", "DAQ stop", "clock off"};
const Lines kDecodingSteps = {"clock on",    "DAQ stop",     "DAQ start", "reader start",
                              "reader stop", "emitter stop", "DAQ stop",  "clock off"};

// One writer of 8 bits, a checkpoint every 16 frames: the junk byte, then `intervals` intervals
// of the values 0, 1, 2, ...
std::vector<BYTE> checkpointed_stream(int intervals) {
    // With three intervals the stream is 1 + 3 × 17 = 52 bytes, and the single 8-bit writer sees
    // the values 0 to 47 in order.
    std::vector<BYTE> bytes{0x5C};
    for (int i = 0; i < intervals; ++i) {
        for (int f = 0; f < 16; ++f) bytes.push_back(static_cast<BYTE>(16 * i + f));
        bytes.push_back(0xAA);
    }
    return bytes;
}

std::vector<BYTE> counting_bytes(size_t n) {
    std::vector<BYTE> bytes(n);
    // BYTE wraps, so the bytes run 0 to 255 and repeat; 65536 bytes hold 256 such runs.
    std::iota(bytes.begin(), bytes.end(), BYTE{0});
    return bytes;
}

// The type and text of what an action threw: "string: ...", "exception: ...", or "" when it
// returned.
std::string failure_of(const std::function<void()>& action) {
    // Any thrown type other than these two escapes to the test framework.
    try {
        action();
    } catch (const std::string& message) {
        return "string: " + message;
    } catch (const std::exception& e) {
        return "exception: " + std::string(e.what());
    }
    return "";
}

// A board whose data channel reads from a scripted stream, and the steps and requests of the
// run made on it.
class RunBench {
  public:
    RunBench() {
        // The driver's read time-out: a silent stream is aborted only after a second.
        scope.stream().read_wait = std::chrono::milliseconds(100);
    }

    StreamD2xx& stream() { return scope.stream(); }
    VelkBoard& velk() { return board; }

    Lines steps() const {
        Lines out;
        for (const std::string& line : logs.at(el::Level::Debug)) {
            // rfind from position 0 only matches at the start, so the reader's start line is
            // matched by its prefix, unlike the exact lines of kSteps.
            if (line.rfind("Starting multi reader with ", 0) == 0) out.push_back("reader start");
            const auto it = kSteps.find(line);
            if (it != kSteps.end()) out.push_back(it->second);
        }
        return out;
    }
    Lines warnings() const { return logs.at(el::Level::Warning); }

  private:
    StreamBoardScope scope;
    VelkBoard board{scope.board()};
    UsbLogCapture logs;  // after the board, whose set-up is not the run's business
};

// What reached the board: DAQ stop, the checkpoint parameter into internal register 9 and the
// DAQ start, then the final DAQ stop.
std::vector<BYTE> expected_requests(BYTE frames_between_checks) {
    return {0x30, 0x0B, 0x50, 0x01, 0x09, frames_between_checks, 0x30, 0x0A, 0x30, 0x0B};
}

class AcquisitionRunTest : public ::testing::Test {
  protected:
    NoSleep no_sleep;
};

TEST_F(AcquisitionRunTest, DecodingRunsKeepTheOrderOnSuccessFailureAndStopRequest) {
    struct Case {
        const char* name;
        AcquisitionRun::Wait wait;
        std::exception_ptr read_failure;
        bool stop_after_first_interval;
        std::string failure;
        std::string interruption;
    };
    // The stop request case waits for 2^30 events, far more than the stream's 48, so only the stop
    // check can end it; the check fires once 16 values, the first interval, were delivered.
    const Case cases[] = {
        {"events", AcquisitionRun::Wait::for_events(32), nullptr, false, "", ""},
        {"milliseconds", AcquisitionRun::Wait::for_milliseconds(20), nullptr, false, "", ""},
        {"read throws a std::exception", AcquisitionRun::Wait::for_events(32),
         std::make_exception_ptr(std::runtime_error("USB link lost")), false,
         "exception: USB link lost", ""},
        {"stop request", AcquisitionRun::Wait::for_events(1u << 30), nullptr, true, "", "SIGTERM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunBench bench;
        bench.stream().push(checkpointed_stream(3));
        bench.stream().throw_from_reads(c.read_failure);
        std::atomic<uint64_t> delivered{0};
        std::mutex m;
        std::vector<uint64_t> values;
        // The stop check returns the name of what interrupts the run, or an empty string to go on.
        AcquisitionRun run(bench.velk(), {1, 1, 2}, [&]() -> std::string {
            return c.stop_after_first_interval && delivered >= 16 ? "SIGTERM" : "";
        });
        uint64_t emitted = 0;
        const std::string failure = failure_of([&] {
            emitted = run.decode({{8},
                                  [&](int, int count, uint64_t* v) {
                                      std::lock_guard guard(m);
                                      values.insert(values.end(), v, v + count);
                                      delivered += static_cast<uint64_t>(count);
                                  },
                                  nullptr},
                                 c.wait);
        });
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(run.interruption(), c.interruption);
        EXPECT_EQ(bench.steps(), kDecodingSteps);
        EXPECT_EQ(bench.stream().written, expected_requests(1));
        // Whatever was delivered before the run ended must be a prefix 0, 1, 2, ... of the
        // stream's values: nothing lost, repeated or reordered.
        std::vector<uint64_t> expected(values.size());
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(values, expected);
        // After a failure decode never returned, so emitted stays 0 and is not compared.
        if (c.failure.empty()) {
            EXPECT_EQ(emitted, values.size());
        }
        if (c.wait.kind == AcquisitionRun::Wait::events && c.failure.empty() &&
            c.interruption.empty()) {
            // A lower bound only: more than 32 of the 48 values may have been delivered by the
            // time the run ends.
            EXPECT_GE(emitted, 32u);
        }
        // Only an interruption logs a warning; a failure is reported by the throw alone.
        EXPECT_EQ(bench.warnings(), c.interruption.empty()
                                        ? Lines{}
                                        : Lines{"Acquisition interrupted by " + c.interruption});
    }
}

TEST_F(AcquisitionRunTest, RawRunsKeepTheOrderOnSuccessFailureAndStopRequest) {
    constexpr uint64_t kSize = 65536;
    const std::vector<BYTE> stream = counting_bytes(kSize);
    struct Case {
        const char* name;
        uint32_t workers;
        std::exception_ptr read_failure;
        bool consumer_fails;
        bool stop_after_some_reads;
        std::string failure;
        std::string interruption;
    };
    const Case cases[] = {
        {"one worker", 1, nullptr, false, false, "", ""},
        {"four workers", 4, nullptr, false, false, "", ""},
        {"read runs out of memory", 4, std::make_exception_ptr(std::bad_alloc()), false, false,
         "exception: " + std::string(std::bad_alloc().what()), ""},
        {"consumer fails", 1, nullptr, true, false, "string: Cannot open: f.bin.0", ""},
        {"stop request", 2, nullptr, false, true, "", "SIGINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunBench bench;
        bench.stream().push(stream);
        bench.stream().throw_from_reads(c.read_failure);
        std::vector<BYTE> consumed;
        // The plan's first field reaches the checkpoint register, as expected_requests(239) shows,
        // and the second is the worker count.
        AcquisitionRun run(bench.velk(), {239, c.workers, 16}, [&]() -> std::string {
            // reads() counts the channel reads so far; from the eighth on the stop check answers
            // SIGINT.
            return c.stop_after_some_reads && bench.stream().reads() >= 8 ? "SIGINT" : "";
        });
        uint64_t bytes = 0;
        const std::string failure = failure_of([&] {
            // Each call passes a chunk and the bytes still to come, so left must equal kSize minus
            // everything consumed up to and including this chunk.
            bytes = run.read(kSize, [&](const unsigned char* data, unsigned n, uint64_t left) {
                // A std::string thrown here surfaces with the string: prefix, unlike the
                // std::exception failures.
                if (c.consumer_fails) throw std::string("Cannot open: f.bin.0");
                consumed.insert(consumed.end(), data, data + n);
                EXPECT_EQ(left, kSize - consumed.size());
            });
        });
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(run.interruption(), c.interruption);
        EXPECT_EQ(bench.steps(), kRawSteps);
        EXPECT_EQ(bench.stream().written, expected_requests(239));
        if (c.failure.empty()) {
            // Even an interrupted run returns only bytes it handed to the consumer, and these
            // match the start of the stream.
            EXPECT_EQ(bytes, consumed.size());
            EXPECT_TRUE(std::equal(consumed.begin(), consumed.end(), stream.begin()));
            if (c.interruption.empty()) {
                EXPECT_EQ(bytes, kSize);
            } else {
                // The interrupted run must stop before the whole stream was read.
                EXPECT_LT(bytes, kSize);
            }
        }
        EXPECT_EQ(bench.warnings(), c.interruption.empty()
                                        ? Lines{}
                                        : Lines{"Acquisition interrupted by " + c.interruption});
    }
}

TEST_F(AcquisitionRunTest, PlansCanLeaveTheLeadingDaqStopAndTheClockOffToTheCaller) {
    struct Case {
        const char* name;
        bool raw;
        bool skip_daq_stop;
        bool keep_clock;
        std::exception_ptr read_failure;
    };
    const Case cases[] = {
        {"decoding, both", false, true, true, nullptr},
        {"decoding, no leading stop", false, true, false, nullptr},
        {"decoding, clock kept", false, false, true, nullptr},
        {"decoding, clock kept after a failure", false, false, true,
         std::make_exception_ptr(std::runtime_error("USB link lost"))},
        {"raw, both", true, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunBench bench;
        bench.stream().push(checkpointed_stream(3));
        bench.stream().throw_from_reads(c.read_failure);
        AcquisitionPlan plan{1, 1, 2};
        plan.skip_daq_stop_before_start = c.skip_daq_stop;
        plan.keep_ftdi_clock = c.keep_clock;
        // No stop check is given here, so these runs end only by completing or failing.
        AcquisitionRun run(bench.velk(), plan);
        const std::string failure = failure_of([&] {
            if (c.raw)
                run.read(16, [](const unsigned char*, unsigned, uint64_t) {});
            else
                run.decode({{8}, [](int, int, uint64_t*) {}, nullptr},
                           AcquisitionRun::Wait::for_events(32));
        });
        EXPECT_EQ(failure, c.read_failure ? "exception: USB link lost" : "");

        Lines steps = c.raw ? kRawSteps : kDecodingSteps;
        std::vector<BYTE> requests = expected_requests(1);
        // Skipping the leading stop removes the first DAQ stop step and the first two request
        // bytes, 0x30 0x0B; the closing stop stays.
        if (c.skip_daq_stop) {
            steps.erase(std::find(steps.begin(), steps.end(), "DAQ stop"));
            requests.erase(requests.begin(), requests.begin() + 2);
        }
        // Keeping the clock drops only the final clock off, even after a failed read.
        if (c.keep_clock) steps.pop_back();
        EXPECT_EQ(bench.steps(), steps);
        EXPECT_EQ(bench.stream().written, requests);
    }
}

}  // namespace
