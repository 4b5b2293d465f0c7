/*
 * Checks Sink, which sends bytes to nowhere, to the standard output or to a file, according to the
 * path given to open(), whose return value 0, 1 or 2 reports which of the three was chosen. A
 * nonzero size limit splits file output into pieces named base, base.0, base.1 and so on, while
 * write_hex emits one "0xNN" line per byte. Each test runs in a fresh temporary directory, checks
 * results through file contents, sizes and captured log lines, and checks that open, write and
 * close failures name the path or stream together with the system error text. It also covers
 * deferred truncation, where outputs are opened first and emptied afterwards by truncate_file().
 */
#include "velk/daq/sink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "thrown_by.h"
#include "usb_log_capture.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode so newlines are compared byte for byte.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random seed and the test name make the directory unique to each test; it is removed
        // first in case a crashed run left it behind.
        dir = fs::temp_directory_path() /
              ("sink_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    UsbLogCapture logs;
};

TEST_F(SinkTest, NoOutputSwallowsEveryWrite) {
    Sink sink;
    // An empty path opens nothing; writes still report their full length as if taken.
    EXPECT_EQ(sink.open(""), 0);
    EXPECT_EQ(sink.write("abc", 3), 3u);
    EXPECT_EQ(sink.write(std::string(10, 'x')), 10u);
    const unsigned char bytes[] = {1, 2};
    // With no output, write_hex reports the input byte count, not the five characters per byte
    // that a file receives.
    EXPECT_EQ(sink.write_hex(bytes, 2), 2u);
    EXPECT_TRUE(logs.has(el::Level::Info, "No output declared"));
}

TEST_F(SinkTest, StandardOutputNeverSplits) {
    // A 4-byte limit would split a file after every write, but 18 bytes still reach stdout in one
    // stream.
    Sink sink(4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sink.open("-"), 1);
    for (int i = 0; i < 3; ++i) sink.write("abcdef", 6);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abcdefabcdefabcdef");
    EXPECT_TRUE(logs.has(el::Level::Info, "Writing data to stdout"));
}

// Writes are never split across pieces; a write that would reach the limit starts a new one.
TEST_F(SinkTest, FileSplitsIntoNumberedPieces) {
    struct Case {
        uint64_t limit;
        std::vector<unsigned> writes;
        std::vector<std::pair<std::string, unsigned>> pieces;  // suffix, bytes
    };
    // A write that brings the piece to the limit starts a new piece: 400 + 600 = 1000 moves to
    // ".0", while 400 + 599 = 999 stays. A first write of 1500 leaves the base file empty, and a
    // limit of 0 never splits.
    const Case cases[] = {
        {1000, {600, 600, 600}, {{"", 600}, {".0", 600}, {".1", 600}}},
        {1000, {400, 600}, {{"", 400}, {".0", 600}}},
        {1000, {400, 599}, {{"", 999}}},
        {1000, {1500, 10}, {{"", 0}, {".0", 1500}, {".1", 10}}},
        {0, {600, 600, 600}, {{"", 1800}}},
    };
    for (const Case& c : cases) {
        const fs::path base = dir / "data.txt";
        // Pieces from the previous case are removed so the file count covers this case alone.
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        {
            Sink sink(c.limit);
            ASSERT_EQ(sink.open(base.string()), 2);
            char fill = 'a';
            // Each write uses a new letter, so every write stays distinguishable on disk.
            for (unsigned n : c.writes) EXPECT_EQ(sink.write(std::string(n, fill++)), n);
        }
        size_t files = 0;
        // Counting the files shows that no extra piece was created beyond the expected ones.
        for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
        EXPECT_EQ(files, c.pieces.size()) << "limit " << c.limit;
        for (const auto& [suffix, bytes] : c.pieces)
            EXPECT_EQ(fs::file_size(base.string() + suffix), bytes) << "piece '" << suffix << "'";
    }
    EXPECT_TRUE(logs.has(el::Level::Info, "Writing data to " + (dir / "data.txt").string()));
}

TEST_F(SinkTest, HexDumpWritesOneLinePerByte) {
    const fs::path file = dir / "dump.txt";
    {
        Sink sink;
        sink.open_file(file.string());
        const unsigned char bytes[] = {0x00, 0xAB, 0x5F};
        // Three bytes give three five-character lines, 15 in all, in upper-case hex.
        EXPECT_EQ(sink.write_hex(bytes, 3), 15u);
    }
    EXPECT_EQ(contents(file), "0x00\n0xAB\n0x5F\n");
    // open_file does not log where it writes, unlike open.
    EXPECT_TRUE(logs.at(el::Level::Info).empty());
}

TEST_F(SinkTest, HexDumpOfALargeBlockKeepsEveryByte) {
    const fs::path file = dir / "big.txt";
    std::vector<unsigned char> bytes(10000);
    // i * 7 truncated to a byte cycles through every byte value, and 10000 bytes make 50000
    // characters.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    {
        Sink sink;
        sink.open_file(file.string());
        EXPECT_EQ(sink.write_hex(bytes.data(), 10000), 50000u);
    }
    std::string expected;
    for (unsigned char b : bytes) {
        char line[8];
        std::snprintf(line, sizeof line, "0x%02X\n", b);
        expected += line;
    }
    EXPECT_EQ(contents(file), expected);
}

TEST_F(SinkTest, UnopenablePathsFailWithTheirName) {
    const std::string missing = (dir / "no" / "such" / "dir.txt").string();
    Sink sink;
    EXPECT_EQ(thrown_by([&] { sink.open(missing); }), "Cannot open: " + missing);
    // After the failed open, write still returns 3 without throwing.
    EXPECT_EQ(sink.write("abc", 3), 3u);
    Sink raw;
    EXPECT_EQ(thrown_by([&] { raw.open_file(missing); }), "Cannot open: " + missing);
}

TEST_F(SinkTest, PieceThatCannotBeOpenedFailsWithItsName) {
    const fs::path base = dir / "out.bin";
    // A directory occupies the name of the first split piece, so only opening that piece can fail.
    fs::create_directories(base.string() + ".0");  // a directory where the first piece goes
    Sink sink(10);
    sink.open(base.string());
    sink.write("12345", 5);
    // 5 + 6 = 11 reaches the limit of 10, so the write must open ".0" and fails naming that piece.
    EXPECT_EQ(thrown_by([&] { sink.write("123456", 6); }), "Cannot open: " + base.string() + ".0");
}

// /dev/full takes no byte. Small writes are buffered: the failure shows when the buffer is
// written, at the latest when the file is closed, or when the piece is closed for the next.
TEST_F(SinkTest, WriteFailuresNameTheFileAndTheReason) {
    const std::string message = "Cannot write /dev/full: " + std::string(std::strerror(ENOSPC));
    // One byte over the buffer size forces a write to the device at once instead of buffering.
    const std::string large(OutputFile::buffer_size + 1, 'x');
    const unsigned char bytes[4096] = {};
    struct Case {
        const char* name;
        uint64_t limit;
        std::function<void(Sink&)> writes;
        std::string write_failure;
        std::string close_failure;
    };
    const Case cases[] = {
        {"a write larger than the buffer", 0, [&](Sink& s) { s.write(large); }, message, ""},
        {"a small write, then close", 0, [](Sink& s) { s.write("abc", 3); }, "", message},
        {"hex lines filling the buffer", 0,
         [&](Sink& s) {
             // Four blocks of 4096 bytes make 81920 hex characters, which fill the buffer and
             // force it out.
             for (int i = 0; i < 4; ++i) s.write_hex(bytes, 4096);
         },
         message, ""},
        {"the piece closed for the next one", 10,
         [](Sink& s) {
             s.write("12345", 5);
             s.write("123456", 6);
         },
         message, ""},
        {"every write after the first failure", 0,
         [&](Sink& s) {
             EXPECT_EQ(thrown_by([&] { s.write(large); }), message);
             s.write("abc", 3);
         },
         message, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink(c.limit);
        ASSERT_EQ(sink.open("/dev/full"), 2);
        EXPECT_EQ(thrown_by([&] { c.writes(sink); }), c.write_failure);
        // Close is checked only where the writes did not already throw; a small write succeeds and
        // its loss shows on close.
        if (c.write_failure.empty()) {
            EXPECT_EQ(thrown_by([&] { sink.close(); }), c.close_failure);
        }
    }
}

// A stream buffer that takes nothing, as a full disk behind the standard output would.
class FullBuffer : public std::streambuf {
  protected:
    // Both hooks set errno to ENOSPC, so the reported reason matches the one for /dev/full.
    int_type overflow(int_type) override {
        errno = ENOSPC;
        return traits_type::eof();
    }
    int sync() override {
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(SinkTest, StandardOutputFailuresAreReportedToo) {
    const std::string message = "Cannot write stdout: " + std::string(std::strerror(ENOSPC));
    FullBuffer full;
    // std::cout is redirected into the full buffer and restored at the end, since nothing in
    // between returns early.
    std::streambuf* const previous = std::cout.rdbuf(&full);
    {
        Sink sink;
        sink.open("-");
        // Here the write itself already reports the failure.
        EXPECT_EQ(thrown_by([&] { sink.write("abc", 3); }), message);
    }
    {
        Sink sink;
        sink.open("-");
        // With nothing written, close still fails when flushing the standard output.
        EXPECT_EQ(thrown_by([&] { sink.close(); }), message);
        // Closed: later writes go nowhere.
        EXPECT_EQ(sink.write("abc", 3), 3u);
    }
    std::cout.rdbuf(previous);
}

// A command opens all its outputs before it empties any: a file opened for later truncation
// keeps what it held until then.
TEST_F(SinkTest, TruncationCanWaitUntilEveryOutputIsOpen) {
    const fs::path out = dir / "out.txt";
    const fs::path raw = dir / "raw.txt";
    std::ofstream(out) << "old events\n";
    std::ofstream(raw) << "old bytes\n";
    Sink events;
    Sink dump;
    // Opening with later truncation leaves the old contents in place until truncate_file() is
    // called.
    EXPECT_EQ(events.open(out.string(), Sink::Truncation::later), 2);
    dump.open_file(raw.string(), Sink::Truncation::later);
    EXPECT_EQ(contents(out), "old events\n");
    EXPECT_EQ(contents(raw), "old bytes\n");
    const std::string missing = (dir / "no" / "raw.txt").string();
    Sink refused;
    // A failed deferred open still throws at once with the path and leaves the other outputs as
    // they were.
    EXPECT_EQ(thrown_by([&] { refused.open_file(missing, Sink::Truncation::later); }),
              "Cannot open: " + missing);
    EXPECT_EQ(contents(out), "old events\n");

    events.truncate_file();
    dump.truncate_file();
    // truncate_file() empties each deferred file.
    EXPECT_EQ(contents(out), "");
    EXPECT_EQ(contents(raw), "");
    events.write("new\n", 4);
    events.close();
    EXPECT_EQ(contents(out), "new\n");

    // Devices are not truncated, as opening them with truncation would not.
    Sink device;
    device.open("/dev/null", Sink::Truncation::later);
    // truncate_file() on a device must not throw; thrown_by returns an empty string when nothing
    // is thrown.
    EXPECT_EQ(thrown_by([&] { device.truncate_file(); }), "");
}

}  // namespace
