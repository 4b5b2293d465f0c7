// `acquire` against the emulated DAQ: every value written matches the ground truth regenerated
// from the emulator's seed, faults cost intervals but never give wrong values, and failures end
// the run cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>

#include "daq_truth.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

struct Parsed {
    int writer;
    std::vector<uint64_t> values;
};

// Lines "writer,value,value,...".
std::vector<Parsed> parse_batches(const std::string& text) {
    std::vector<Parsed> out;
    for (const std::string& line : lines_of(text)) {
        Parsed p{};
        const char* cur = line.data();
        const char* end = line.data() + line.size();
        auto r = std::from_chars(cur, end, p.writer);
        EXPECT_EQ(r.ec, std::errc()) << line.substr(0, 40);
        cur = r.ptr;
        while (cur < end) {
            EXPECT_EQ(*cur, ',') << line.substr(0, 40);
            uint64_t v = 0;
            r = std::from_chars(cur + 1, end, v);
            EXPECT_EQ(r.ec, std::errc()) << line.substr(0, 40);
            p.values.push_back(v);
            cur = r.ptr;
        }
        out.push_back(std::move(p));
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

const std::string* find_prefix(const Lines& lines, const std::string& prefix) {
    for (const std::string& l : lines)
        if (starts_with(l, prefix)) return &l;
    return nullptr;
}

uint64_t number_after(const std::string& line, const std::string& prefix) {
    uint64_t v = 0;
    std::from_chars(line.data() + prefix.size(), line.data() + line.size(), v);
    return v;
}

// Checks each writer's values against the ground truth, in order from its first value on;
// returns the number of values checked, with next[w] the count of writer w's.
uint64_t expect_ground_truth(const std::string& text, uint64_t (&next)[2]) {
    uint64_t total = 0;
    for (const Parsed& b : parse_batches(text)) {
        EXPECT_TRUE(b.writer == 0 || b.writer == 1) << b.writer;
        if (b.writer != 0 && b.writer != 1) break;
        const auto w = static_cast<unsigned>(b.writer);
        for (uint64_t v : b.values) {
            EXPECT_EQ(v, truth_value(w, next[w])) << "writer " << w << " value " << next[w];
            if (v != truth_value(w, next[w])) return total;
            ++next[w];
            ++total;
        }
    }
    return total;
}

struct TruthMatch {
    bool all_true = true;
    uint64_t values = 0;
    uint64_t gaps = 0;  // places where values of the truth are missing
};

// Checks that each writer's values are its ground truth in order, where values may be missing
// (intervals the decoder dropped, frames the board's FIFO lost) but none differs.
// `user_writers` numbers the stream's two user writers, of `bits` bits in a stream of `writers`
// writers.
TruthMatch match_truth_with_gaps(const std::string& text, std::pair<int, int> user_writers,
                                 size_t writers, uint8_t bits = 40) {
    TruthMatch match;
    uint64_t next[2] = {0, 0};
    for (const Parsed& b : parse_batches(text)) {
        const bool known = b.writer == user_writers.first || b.writer == user_writers.second;
        EXPECT_TRUE(known) << "writer " << b.writer;
        if (!known) return {false, match.values, match.gaps};
        const auto w = static_cast<unsigned>(b.writer);
        const unsigned user = b.writer == user_writers.first ? 0 : 1;
        for (uint64_t v : b.values) {
            const uint64_t from = next[user];
            while (next[user] < from + 100000 && truth_value(w, next[user], writers, bits) != v)
                ++next[user];
            if (next[user] == from + 100000) {
                ADD_FAILURE() << "writer " << w << " value " << v << " is not in the truth";
                return {false, match.values, match.gaps};
            }
            match.gaps += next[user] != from;
            ++next[user];
            ++match.values;
        }
    }
    return match;
}

TEST(AcquireTest, EveryValueMatchesTheGroundTruthAndTheSummaryShowsNoErrors) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    RunResult r = sim.kstx({"acquire", "-w", "40", "40", "-e", "1000000", "-o", "out.txt"}, kDevel);
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines log = log_messages(r.out);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "About to read 1000000 events");
    EXPECT_EQ(log[1], "Writing data to out.txt");

    uint64_t next[2] = {0, 0};
    const uint64_t total = expect_ground_truth(read_file(sim.dir().file("out.txt")), next);
    EXPECT_GE(total, 1000000u);
    // 3824 frames per checkpoint interval, half of them each writer's.
    // The stop may leave the last interval's later batches undelivered.
    EXPECT_EQ(next[0] % 1912, 0u);
    EXPECT_EQ(next[1] % 1912, 0u);
    EXPECT_LE(next[0] - next[1], 1912u);

    const std::string* summary = find_prefix(log, "Found ");
    ASSERT_NE(summary, nullptr) << r.out;
    EXPECT_TRUE(starts_with(*summary, "Found 0 errors and discarded 0 kB out of ")) << *summary;
    EXPECT_TRUE(summary->ends_with(" kB (0%)")) << *summary;
    const std::string& rate = log[log.size() - 2];
    EXPECT_TRUE(starts_with(rate, "Read " + std::to_string(total / 1000) + " Kevents in ")) << rate;
    EXPECT_TRUE(rate.ends_with(" KB/s)")) << rate;
    // Progress every 50000 events, one report per multiple crossed (at least 20: the emitter
    // may deliver queued batches beyond the millionth value while the reader stops), then the
    // rate line, then the error line.
    uint64_t progress = 0;
    for (const std::string& l : log) progress += l.ends_with(" errs 0 err/Kevt)");
    EXPECT_EQ(progress, total / 50000);
    EXPECT_EQ(log.back(), *summary);

    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

// Flipped checkpoints and dropped bytes both break the framing of their interval.
TEST(AcquireTest, CorruptedStreamCostsIntervalsButNoValueIsEverWrong) {
    for (const std::string fault : {"flip 7", "drop 200003"}) {
        SCOPED_TRACE(fault);
        SimDaemon sim({"--profile", "daq40", "--seed", "1"});
        sim.ctl("daq-stream 0 " + fault);
        RunResult r =
            sim.kstx({"acquire", "-w", "40", "40", "-e", "300000", "-o", "out.txt"}, kDevel);
        ASSERT_EQ(r.status, 0) << r.out;
        const Lines log = log_messages(r.out);
        const std::string* summary = find_prefix(log, "Found ");
        ASSERT_NE(summary, nullptr) << r.out;
        EXPECT_GT(number_after(*summary, "Found "), 0u) << *summary;
        EXPECT_EQ(summary->find(" discarded 0 kB"), std::string::npos) << *summary;

        // Values may be missing (dropped intervals), never different.
        const TruthMatch match =
            match_truth_with_gaps(read_file(sim.dir().file("out.txt")), {0, 1}, 2);
        EXPECT_TRUE(match.all_true);
        EXPECT_GT(match.gaps, 0u);
    }
}

TEST(AcquireTest, RawDumpHoldsEveryReceivedByteAsHexLines) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    RunResult r = sim.kstx({"acquire", "-w", "40", "40", "-e", "1000", "-D", "raw.txt"}, kDevel);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(log_messages(r.out)[1], "No output declared");
    const Lines hex = lines_of(read_file(sim.dir().file("raw.txt")));
    ASSERT_GE(hex.size(), 4096u);
    const std::string truth = truth_stream(hex.size(), 239);
    for (size_t i = 0; i < hex.size(); ++i) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "0x%02X", static_cast<uint8_t>(truth[i]));
        ASSERT_EQ(hex[i], expected) << "byte " << i;
    }
}

TEST(AcquireTest, SilentStreamAbortsAndLeavesTheBoardIdle) {
    SimDaemon sim({"--profile", "daq40"});
    sim.ctl("daq-stream 0 silent on");
    RunResult r = sim.kstx({"acquire", "-w", "40", "40", "-o", "out.txt"}, kDevel);
    EXPECT_EQ(r.status, 1);
    const Lines errors = log_messages(r.out, "EF");
    EXPECT_EQ(errors, (Lines{"DAQ empty acquisition (event rate < 1 Hz). Check board connectivity "
                             "/ HV power...",
                             "Exception: Aborting..."}));
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

// SIGINT or SIGTERM in the middle of a long run: the board is left idle, the output holds only
// whole lines of true values, the summary follows the interruption line, and the exit status
// names the signal.
TEST(AcquireTest, SignalStopsTheRunCleanly) {
    struct Case {
        int signal;
        std::string name;
        int status;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT", 130}, Case{SIGTERM, "SIGTERM", 143}}) {
        SCOPED_TRACE(c.name);
        SimDaemon sim({"--profile", "daq40", "--seed", "1"});
        auto run = sim.start_kstx(
            {"acquire", "-w", "40", "40", "-e", "1000000000", "-s", "100000", "-o", "out.txt"},
            kDevel);
        ASSERT_TRUE(run->wait_for_output(
            [](const std::string& out) {
                uint64_t progress = 0;
                for (const std::string& l : log_messages(out))
                    progress += l.ends_with(" err/Kevt)");
                return progress >= 3;
            },
            std::chrono::seconds(120)));
        run->send_signal(c.signal);
        const RunResult r = run->finish();
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(log_messages(r.out, "W"), Lines{"Acquisition interrupted by " + c.name});
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{});

        const std::string text = read_file(sim.dir().file("out.txt"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        uint64_t next[2] = {0, 0};
        const uint64_t total = expect_ground_truth(text, next);
        EXPECT_GE(total, 300000u);
        EXPECT_EQ(next[0] % 1912, 0u);
        EXPECT_EQ(next[1] % 1912, 0u);

        // Batches already queued may still be delivered, with their progress lines, while
        // the reader stops.
        const Lines log = log_messages(r.out);
        const auto warning =
            std::find(log.begin(), log.end(), "Acquisition interrupted by " + c.name);
        ASSERT_GE(log.end() - warning, 3);
        for (auto l = warning + 1; l < log.end() - 2; ++l)
            EXPECT_TRUE(l->ends_with(" errs 0 err/Kevt)")) << *l;
        EXPECT_TRUE(starts_with(log[log.size() - 2],
                                "Read " + std::to_string(total / 1000) + " Kevents in "))
            << log[log.size() - 2];
        EXPECT_TRUE(starts_with(log.back(), "Found 0 errors and discarded 0 kB out of "))
            << log.back();
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
    }
}

void expect_board_idle(const SimDaemon& sim) {
    EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

// Runs kstx to its end, or kills it once patience ran out: a wrong layout or an unreadable
// stream could keep a run going for ever.
RunResult run_at_most(const SimDaemon& sim, const std::vector<std::string>& args,
                      std::chrono::seconds patience) {
    auto run = sim.start_kstx(args, kDevel);
    run->wait_for_output([](const std::string&) { return false; }, patience);
    run->send_signal(SIGKILL);
    return run->finish();
}

// The first failing write or close of an output ends the run through its clean stop: a batch
// line too large for the buffer fails at once, a short run's lines only when the file is closed.
TEST(AcquireTest, WriteFailureEndsTheRunWithTheReason) {
    const Lines failure = {"Exception: Cannot write /dev/full: No space left on device"};
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"-o", "/dev/full", "-e", "1000000"},
             {"-o", "/dev/full", "-e", "1000"},
             {"-D", "/dev/full", "-e", "1000000"},
             {"-o", "out.txt", "-D", "/dev/full", "-e", "1000"},
         }) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args.back());
        SimDaemon sim({"--profile", "daq40", "--seed", "1"});
        std::vector<std::string> command = {"acquire", "-w", "40", "40"};
        command.insert(command.end(), args.begin(), args.end());
        const RunResult r = sim.kstx(command, kDevel);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(log_messages(r.out, "EF"), failure);
        const Lines log = log_messages(r.out);
        EXPECT_EQ(find_prefix(log, "Found "), nullptr) << r.out;
        expect_board_idle(sim);
    }
}

// The default board streams four TDC writers (silent: no channel is enabled) and two user
// writers of 40 bits; each of its TDC frames has 8 + 2 x 8 + 26 = 50 bits.
TEST(AcquireTest, DefaultBoardDecodesWithTheLayoutItsFirmwareDeclares) {
    SimDaemon sim({"--seed", "1"});
    const RunResult r = sim.kstx(
        {"acquire", "-w", "50", "50", "50", "50", "40", "40", "-e", "20000", "-o", "out.txt"},
        kDevel);
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines log = log_messages(r.out);
    const std::string* summary = find_prefix(log, "Found ");
    ASSERT_NE(summary, nullptr) << r.out;
    EXPECT_TRUE(starts_with(*summary, "Found 0 errors and discarded 0 kB")) << *summary;
    // The board produces two million frames a second: a slow host (a loaded machine, a
    // sanitizer build) lets its FIFO overflow, and the frames lost there are gaps in the values.
    const TruthMatch match =
        match_truth_with_gaps(read_file(sim.dir().file("out.txt")), {4, 5}, 6, 40);
    EXPECT_TRUE(match.all_true);
    EXPECT_GE(match.values, 20000u);
    const Lines stats = lines_of(sim.ctl("daq-stream 0 stats"));
    const bool fifo_lost_frames =
        std::find(stats.begin(), stats.end(), "lost-frames 0") == stats.end();
    if (!fifo_lost_frames) {
        EXPECT_EQ(match.gaps, 0u);
    }
}

// A layout other than the declared one is refused once the capabilities are read, before the
// DAQ is started or an output emptied.
TEST(AcquireTest, LayoutOtherThanTheFirmwareDeclaresIsRefusedBeforeTheDaqStarts) {
    TempDir profiles;
    const std::string no_writers = profiles.file("no_writers.profile");
    std::ofstream(no_writers) << "base = no_tdc\ndaq_writers = 0\nwriter_bits =\n";
    struct Case {
        std::vector<std::string> sim_args;
        std::vector<std::string> layout;
        std::string message;
    };
    const Case cases[] = {
        {{}, {"40", "40"}, "The firmware declares 6 writers: use -w 50 50 50 50 40 40"},
        {{},
         {"50", "50", "50", "50", "40", "41"},
         "The firmware declares 6 writers: use -w 50 50 50 50 40 40"},
        {{"--profile", "daq40"}, {"40"}, "The firmware declares 2 writers: use -w 40 40"},
        {{"--profile", "daq40"},
         {"40", "40", "40"},
         "The firmware declares 2 writers: use -w 40 40"},
        {{"--profile", no_writers},
         {"40"},
         "The firmware declares no DAQ writer: there is nothing to acquire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SimDaemon sim(c.sim_args);
        std::ofstream(sim.dir().file("keep.txt")) << "earlier events\n";
        std::vector<std::string> command = {"acquire", "-o", "keep.txt", "-w"};
        command.insert(command.end(), c.layout.begin(), c.layout.end());
        const RunResult r = run_at_most(sim, command, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{"Exception: " + c.message});
        for (const std::string& request : lines_of(sim.ctl("requests 0"))) {
            EXPECT_FALSE(starts_with(request, "write-internal")) << request;
            EXPECT_NE(request, "fast-internal 10");
        }
        // Compared as a whole: a failure must not print a whole run's events.
        EXPECT_TRUE(read_file(sim.dir().file("keep.txt")) == "earlier events\n");
        EXPECT_EQ(lines_of(sim.ctl("daq 0")), Lines{"off"});
    }
}

// With every checkpoint corrupted nothing can be decoded: progress lines show the bytes and
// the errors while no value comes, and the run ends with an error after 10 seconds.
TEST(AcquireTest, UnreadableStreamIsReportedAndEndsTheRun) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    sim.ctl("daq-stream 0 flip 1");
    const RunResult r =
        run_at_most(sim, {"acquire", "-w", "40", "40", "-o", "out.txt"}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.out;
    const Lines errors = log_messages(r.out, "EF");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    const std::string prefix = "Exception: No valid checkpoint interval in 10 seconds: ";
    EXPECT_TRUE(starts_with(errors[0], prefix)) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(" errors (resynchronisations) with -w 40 40")) << errors[0];
    EXPECT_GT(number_after(errors[0], prefix), 0u) << errors[0];

    // "Received N kB, 0 events, M errors (resynchronisations)", N and M growing.
    uint64_t reports = 0;
    uint64_t last_kb = 0;
    for (const std::string& l : log_messages(r.out)) {
        if (!starts_with(l, "Received ")) continue;
        ++reports;
        const uint64_t kb = number_after(l, "Received ");
        EXPECT_GT(kb, last_kb) << l;
        last_kb = kb;
        const size_t events = l.find(" kB, 0 events, ");
        ASSERT_NE(events, std::string::npos) << l;
        EXPECT_GT(number_after(l.substr(events), " kB, 0 events, "), 0u) << l;
        EXPECT_TRUE(l.ends_with(" errors (resynchronisations)")) << l;
    }
    EXPECT_GE(reports, 2u) << r.out;
    EXPECT_TRUE(read_file(sim.dir().file("out.txt")).empty());
    expect_board_idle(sim);
}

// Every output is opened before any existing file is emptied and before the board is touched.
TEST(AcquireTest, OutputsAreAllOpenedBeforeAnyIsEmptied) {
    SimDaemon sim({"--profile", "daq40"});
    std::ofstream(sim.dir().file("keep.txt")) << "earlier events\n";
    expect_refused_before_any_request(
        sim,
        {
            {{"acquire", "-w", "40", "40", "-o", "keep.txt", "-D", "missing-folder/raw.txt"},
             "Cannot open: missing-folder/raw.txt"},
            {{"acquire", "-w", "40", "40", "-o", "missing-folder/out.txt", "-D", "keep.txt"},
             "Cannot open: missing-folder/out.txt"},
        },
        kDevel);
    EXPECT_TRUE(read_file(sim.dir().file("keep.txt")) == "earlier events\n");
}

TEST(AcquireTest, OptionsAreCheckedBeforeTheBoardIsTouched) {
    SimDaemon sim({"--profile", "daq40"});
    expect_refused_before_any_request(
        sim,
        {
            {{"acquire", "-w", "40", "40", "-e", "0"}, "How many events do you want to read?"},
            {{"acquire", "-e", "0"}, "How many events do you want to read?"},
            {{"acquire", "-e", "10"}, "At least you must specify frame size for one writer"},
            {{"acquire", "-w", "40", "-f", "0"},
             "You must define how many frames are there between checkpoints"},
            {{"acquire", "-w", "40", "-f", "256"},
             "Frames between checkpoints must be between 1 and 255, not 256"},
            {{"acquire", "-w", "40", "-p", "0"},
             "Packet size must be between 1 and 1048576, not 0"},
            {{"acquire", "-w", "40", "64"},
             "Frame of writer 1 has 64 user bits; a frame holds 1 to 64 bits with its header"},
        },
        kDevel);
}

}  // namespace
