// `raw_acquire` against the emulated DAQ: the bytes written are the board's stream exactly, in
// binary, as hex lines or on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "daq_truth.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// Several workers share the channel: the bytes keep their order all the same.
TEST(RawAcquireTest, FileHoldsTheStreamByteForByte) {
    // Each pass starts its own simulator with seed 1, so one worker and four workers must both
    // reproduce the same reference stream. The loop variable is a std::string copy so it can be
    // joined into the expected log text.
    for (const std::string workers : {"1", "4"}) {
        SCOPED_TRACE(workers + " workers");
        SimDaemon sim({"--profile", "daq40", "--seed", "1"});
        RunResult r =
            sim.kstx({"raw_acquire", "-s", "4194304", "-o", "f.bin", "-w", workers}, kDevel);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(sim.dir().file("f.bin")) == truth_stream(4194304, 239));
        const Lines log = log_messages(r.out);
        // Six messages: the announcement, the destination, three block lines and the summary. For
        // 4194304 = 4 × 1048576 bytes, a line follows each of the first three MiB with 3, 2 and 1
        // MiB left. The fourth MiB gets no block line; the summary comes instead.
        ASSERT_EQ(log.size(), 6u) << r.out;
        // Neither -p nor -f is given, so the announcement shows the packet size and checkpoint
        // interval the program uses by default.
        EXPECT_EQ(log[0], "About to read 4194304 bytes through " + workers +
                              " workers and packet size 2048 with checks every 3824 frames");
        EXPECT_EQ(log[1], "Writing data to f.bin");
        EXPECT_EQ(log[2], "Read block. Left 3MBs");
        EXPECT_EQ(log[3], "Read block. Left 2MBs");
        EXPECT_EQ(log[4], "Read block. Left 1MBs");
        // The duration and rate change from run to run, so only the summary's start and end are
        // compared.
        EXPECT_EQ(log[5].rfind("Read 4194304 bytes in ", 0), 0u) << log[5];
        EXPECT_TRUE(log[5].ends_with("MB/s)")) << log[5];
        // After a normal end, both the DAQ and the clock of board 0 must report off.
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
    }
}

// SIGINT or SIGTERM in the middle of a long run: the board is left idle, the file holds the
// stream up to the stop, the summary counts what was written, and the exit status names the
// signal.
TEST(RawAcquireTest, SignalStopsTheRunCleanly) {
    // The expected status is 128 plus the signal number: SIGINT (2) gives 130 and SIGTERM (15)
    // gives 143. The two cases use different worker counts, so the stop path runs both with one
    // worker and with several.
    struct Case {
        int signal;
        std::string name;
        int status;
        std::string workers;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT", 130, "1"}, Case{SIGTERM, "SIGTERM", 143, "4"}}) {
        SCOPED_TRACE(c.name);
        SimDaemon sim({"--profile", "daq40", "--seed", "1"});
        // 1 GiB is requested so that the run is still reading when the signal arrives.
        auto run = sim.start_kstx(
            {"raw_acquire", "-s", "1073741824", "-o", "f.bin", "-w", c.workers}, kDevel);
        // The signal is sent only after three block lines, so at least 3 MiB is on disk. This
        // gives the lower bound on the file size checked below.
        ASSERT_TRUE(run->wait_for_output(
            [](const std::string& out) {
                int blocks = 0;
                for (const std::string& l : log_messages(out))
                    blocks += l.starts_with("Read block.");
                return blocks >= 3;
            },
            std::chrono::seconds(120)));
        run->send_signal(c.signal);
        const RunResult r = run->finish();
        EXPECT_EQ(r.status, c.status) << r.out;
        // A signal stop logs no error or fatal message.
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{});

        const std::string data = read_file(sim.dir().file("f.bin"));
        // The data is at least the 3 MiB seen before the signal and less than the 1 GiB asked for,
        // so the run did stop early.
        EXPECT_GE(data.size(), 3u << 20);
        EXPECT_LT(data.size(), 1u << 30);
        EXPECT_TRUE(data == truth_stream(data.size(), 239));

        // The chunk being read when the signal came is written, with its block line.
        const Lines log = log_messages(r.out);
        const auto warning =
            std::find(log.begin(), log.end(), "Acquisition interrupted by " + c.name);
        // If the warning is missing, find returns end, the difference is 0 and the check fails.
        // Otherwise at least the summary must follow the warning, and only block lines may sit
        // between them.
        ASSERT_GE(log.end() - warning, 2);
        for (auto l = warning + 1; l < log.end() - 1; ++l)
            EXPECT_TRUE(l->starts_with("Read block. Left ")) << *l;
        // The summary's byte count must equal the size of the file as written.
        EXPECT_EQ(log.back().rfind("Read " + std::to_string(data.size()) + " bytes in ", 0), 0u)
            << log.back();
        EXPECT_TRUE(log.back().ends_with("MB/s)")) << log.back();
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
    }
}

// Each byte becomes "0x", two uppercase hex digits and a newline, which is five characters. So
// 4096 bytes give 20480 characters, and line[8] holds one line plus its terminator.
TEST(RawAcquireTest, ByteTextWritesOneHexLinePerByte) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    RunResult r = sim.kstx(
        {"raw_acquire", "-s", "4096", "-m", "byte_text", "-o", "f.txt", "-f", "1"}, kDevel);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string truth = truth_stream(4096, 1);
    std::string expected;
    for (char c : truth) {
        char line[8];
        std::snprintf(line, sizeof line, "0x%02X\n", static_cast<uint8_t>(c));
        expected += line;
    }
    EXPECT_EQ(read_file(sim.dir().file("f.txt")), expected);
}

// Standard output carries the data alone; the log, on standard error, has no block or rate
// lines.
TEST(RawAcquireTest, StandardOutputCarriesTheDataWithoutBlockOrRateLines) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    // With "-o -" the data goes to standard output, so the log is read from r.err.
    RunResult r = sim.kstx({"raw_acquire", "-s", "4194304", "-o", "-"}, kDevel);
    ASSERT_EQ(r.status, 0);
    // Only the two opening messages appear; the block and summary lines are left out.
    EXPECT_EQ(log_messages(r.err),
              (Lines{"About to read 4194304 bytes through 1 workers and packet size 2048 with "
                     "checks every 3824 frames",
                     "Writing data to stdout"}));
    EXPECT_TRUE(r.out == truth_stream(4194304, 239));
}

// Each case pairs arguments with the refusal text expected from them. In the last case, 1200000 =
// 400 × 3000, so the multiple-of-packet check passes. The run then fails because 3000 does not
// divide 1048576 = 2^20.
TEST(RawAcquireTest, OptionsAreCheckedBeforeTheBoardIsTouched) {
    SimDaemon sim({"--profile", "daq40"});
    expect_refused_before_any_request(
        sim,
        {
            {{"raw_acquire"}, "How much data do you want to read?"},
            {{"raw_acquire", "-s", "3000"},
             "Read size (3000) must be multiple of packet size (2048)"},
            {{"raw_acquire", "-s", "4096", "-m", "hex"}, "Invalid output modehex"},
            {{"raw_acquire", "-s", "-4096"}, "Read size must be positive, not -4096"},
            {{"raw_acquire", "-s", "4096", "-p", "-1"},
             "Packet size must be between 1 and 1048576, not -1"},
            {{"raw_acquire", "-s", "4096", "-w", "0"}, "Workers must be between 1 and 64, not 0"},
            {{"raw_acquire", "-s", "4096", "-f", "0"},
             "Frames between checkpoints must be between 1 and 255, not 0"},
            {{"raw_acquire", "-p", "3000", "-s", "1200000"},
             "Reading more than 1048576 bytes needs a packet size that divides 1048576, not 3000"},
        },
        kDevel);
}

void expect_board_idle(const SimDaemon& sim) {
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

// Every write to /dev/full fails with "No space left on device". The run must exit with status 1,
// log exactly one exception and still stop the board.
TEST(RawAcquireTest, WriteFailureEndsTheRunWithTheReason) {
    for (const std::string mode : {"binary", "byte_text"}) {
        SCOPED_TRACE(mode);
        SimDaemon sim({"--profile", "daq40"});
        const RunResult r =
            sim.kstx({"raw_acquire", "-s", "4194304", "-m", mode, "-o", "/dev/full"}, kDevel);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(log_messages(r.out, "EF"),
                  Lines{"Exception: Cannot write /dev/full: No space left on device"});
        // A failed write must not produce the completed-run summary.
        for (const std::string& l : log_messages(r.out))
            EXPECT_FALSE(l.starts_with("Read 4194304 bytes in ")) << l;
        expect_board_idle(sim);
    }
}

// A file size limit stands in for a full disk: the write that meets it fails, and the file
// keeps the stream up to the limit.
TEST(RawAcquireTest, WriteFailureKeepsWhatWasWritten) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    // 1536 KiB is 1.5 MiB, and ulimit -f counts 512-byte blocks, so the limit is set to 3072.
    // SIGXFSZ is ignored, so the write past the limit fails with EFBIG and does not kill the
    // process. exec keeps the ignored disposition and the limit, with $0 as the program.
    constexpr size_t limit = 1536 * 1024;
    const RunResult r = run_program(
        "/bin/sh",
        {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(limit / 512) + "; exec \"$0\" \"$@\"",
         KSTX_BIN, "raw_acquire", "-s", "4194304", "-o", "f.bin"},
        sim.dir().path(), {{"KSTX_DEVEL", ""}, {"KSTX_SIM", sim.socket()}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(log_messages(r.out, "EF"), Lines{"Exception: Cannot write f.bin: File too large"});
    const std::string data = read_file(sim.dir().file("f.bin"));
    // The file stops exactly at the limit, and what was written before it still matches the
    // stream.
    EXPECT_EQ(data.size(), limit);
    EXPECT_TRUE(data == truth_stream(data.size(), 239));
    expect_board_idle(sim);
}

// The parent directory does not exist, so opening the output file fails.
TEST(RawAcquireTest, UnopenableOutputFailsBeforeTheBoardIsTouched) {
    SimDaemon sim({"--profile", "daq40"});
    expect_refused_before_any_request(sim,
                                      {{{"raw_acquire", "-s", "4096", "-o", "no/such/dir/f.bin"},
                                        "Cannot open: no/such/dir/f.bin"}},
                                      kDevel);
}

}  // namespace
