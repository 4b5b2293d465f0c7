// `raw_acquire` against the emulated DAQ: the bytes written are the board's stream exactly, in
// binary, as hex lines or on standard output.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daq_truth.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

TEST(RawAcquireTest, FileHoldsTheStreamByteForByte) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    RunResult r = sim.kstx({"raw_acquire", "-s", "4194304", "-o", "f.bin"}, kDevel);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(sim.dir().file("f.bin")) == truth_stream(4194304, 239));
    const Lines log = log_messages(r.out);
    ASSERT_EQ(log.size(), 6u) << r.out;
    EXPECT_EQ(log[0],
              "About to read 4194304 bytes through 1 workers and packet size 2048 with checks "
              "every 3824 frames");
    EXPECT_EQ(log[1], "Writing data to f.bin");
    EXPECT_EQ(log[2], "Read block. Left 3MBs");
    EXPECT_EQ(log[3], "Read block. Left 2MBs");
    EXPECT_EQ(log[4], "Read block. Left 1MBs");
    EXPECT_EQ(log[5].rfind("Read 4194304 bytes in ", 0), 0u) << log[5];
    EXPECT_TRUE(log[5].ends_with("MB/s)")) << log[5];
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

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

// The log shares standard output with the data: only the two lines before the data appear.
TEST(RawAcquireTest, StandardOutputCarriesTheDataWithoutBlockOrRateLines) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    RunResult r = sim.kstx({"raw_acquire", "-s", "4194304", "-o", "-"}, kDevel);
    ASSERT_EQ(r.status, 0);
    const size_t first = r.out.find('\n');
    const size_t second = r.out.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(log_messages(r.out.substr(0, second + 1)),
              (Lines{"About to read 4194304 bytes through 1 workers and packet size 2048 with "
                     "checks every 3824 frames",
                     "Writing data to stdout"}));
    EXPECT_TRUE(r.out.substr(second + 1) == truth_stream(4194304, 239));
}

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
        },
        kDevel);
}

TEST(RawAcquireTest, UnopenableOutputFailsBeforeTheBoardIsTouched) {
    SimDaemon sim({"--profile", "daq40"});
    expect_refused_before_any_request(sim,
                                      {{{"raw_acquire", "-s", "4096", "-o", "no/such/dir/f.bin"},
                                        "Cannot open: no/such/dir/f.bin"}},
                                      kDevel);
}

}  // namespace
