// The emulator's control commands for the ASIC: banks, store faults, the transfer log, the ASIC
// on the SPI bus of the core, and the discriminators' truth and dead channels.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "sim_control_fixture.h"

namespace {

class SimAsicControlTest : public SimControlFixture {
  protected:
    // One default board with seed 3, the same pair that the emulator named `same` is built from
    // further down.
    SimAsicControlTest() : SimControlFixture({"default"}, 3) {}

    // One SPI transfer on `master` through the core, as the host sends it.
    void spi(uint8_t master, const std::vector<uint8_t>& words) {
        // Header byte 0x70 | master, a zero, then the count of 3-byte words, followed by the
        // words; spi(2, {0x04, 0x12, 0x34}) sends {0x72, 0, 1, 0x04, 0x12, 0x34}, and any leftover
        // bytes beyond a multiple of 3 are not counted.
        std::vector<uint8_t> request = {static_cast<uint8_t>(0x70 | master), 0,
                                        static_cast<uint8_t>(words.size() / 3)};
        request.insert(request.end(), words.begin(), words.end());
        // Goes straight into board 0's core model, with no FT interface session, and the replies
        // go to `sink`.
        emulator.boards()[0]->with_models(
            [&](ksim::CoreModel& core, auto&, auto&) { core.feed(request, sink); });
    }

    // Appends every reply's bytes in order, ignoring the string argument, so a test can compare
    // everything the core answered.
    struct Sink : ksim::ReplySink {
        std::vector<uint8_t> bytes;
        void reply(const std::string&, std::span<const uint8_t> b) override {
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        void drop_unsent() override {}
    } sink;
};

TEST_F(SimAsicControlTest, BanksShowWhatReachedTheAsicOnMasterTwoOnly) {
    spi(2, {0x04, 0x12, 0x34});
    // 0x1234 is 4660 in decimal.
    EXPECT_EQ(ok("asic-bank 0 4"), "4660");
    EXPECT_EQ(ok("asic-transfers 0"), "write 1");
    const std::string banks = ok("asic-banks 0");
    EXPECT_NE(banks.find("0x04 0x1234\n"), std::string::npos);
    // The listing prints one "0xNN 0xNNNN" line per bank; 0x26 is bank 38, the last one, since
    // bank 39 is refused further down.
    EXPECT_NE(banks.find("0x26 0x0002"), std::string::npos);

    sink.bytes.clear();
    spi(2, {0xFF, 0xCA, 0xCA, 0x84, 0x00, 0x00});
    // Three reply bytes per word: the 0xFF word's data comes back as sent, and the 0x84 word (0x80
    // plus bank 4) returns the 0x1234 written to bank 4 above.
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0x00, 0xCA, 0xCA, 0x00, 0x12, 0x34}));
    EXPECT_EQ(ok("clear-log 0"), "ok");
    // Clearing the log empties the transfer list without touching the banks.
    EXPECT_EQ(ok("asic-transfers 0"), "");
}

TEST_F(SimAsicControlTest, FailingBankKeepsItsValueUntilCleared) {
    const std::string before = ok("asic-bank 0 9");
    EXPECT_EQ(ok("asic-fail 0 9"), "ok");
    spi(2, {0x09, 0x00, 0x01});
    // While bank 9 is failing, a write to it leaves its earlier value in place; "none" removes the
    // fault, and the same write then lands as 1.
    EXPECT_EQ(ok("asic-bank 0 9"), before);
    EXPECT_EQ(ok("asic-fail 0 none"), "ok");
    spi(2, {0x09, 0x00, 0x01});
    EXPECT_EQ(ok("asic-bank 0 9"), "1");
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the final newline, so text ending in "\n" gives no trailing empty line and
    // empty text gives no lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The number after `key` on the line that starts with `prefix`.
double value_after(const std::string& text, const std::string& prefix, const std::string& key) {
    for (const std::string& line : split_lines(text)) {
        // The line must start with the prefix plus a space, so "time 7" never matches "time 17
        // ...".
        if (line.rfind(prefix + " ", 0) != 0) continue;
        const size_t at = line.find(" " + key + " ");
        // For "time 7 baseline 1.2345 noise ..." with key "baseline", `at` is the space before the
        // key, and at + 8 + 2 is where "1.2345" starts; stod stops at the next space.
        if (at != std::string::npos) return std::stod(line.substr(at + key.size() + 2));
    }
    // A missing key fails the test but returns 0, so the remaining checks still run.
    ADD_FAILURE() << "no '" << key << "' on a line '" << prefix << "'";
    return 0;
}

TEST_F(SimAsicControlTest, DiscriminatorsShowTheTruthAtTheBoardsOrTheGivenCoarse) {
    const std::string now = ok("discriminators 0");
    const std::vector<std::string> lines = split_lines(now);
    // 52 lines: two coarse lines, time 2–17, trigger 18–33, cluster 34, sipm 35–50 and the dead
    // list last.
    ASSERT_EQ(lines.size(), 2u + 16 + 16 + 1 + 16 + 1);
    EXPECT_EQ(lines[0], "time-coarse 40");  // the power-on coarse settings
    EXPECT_EQ(lines[1], "trigger-coarse 40");
    // A number with exactly four decimals, as the command prints it.
    const std::string n = R"((\d+\.\d{4}))";
    for (int ch = 0; ch < 16; ++ch) {
        const std::string c = std::to_string(ch);
        EXPECT_TRUE(std::regex_match(lines[2 + ch],
                                     std::regex("time " + c + " baseline " + n + " noise " + n)))
            << lines[2 + ch];
        EXPECT_TRUE(std::regex_match(lines[18 + ch],
                                     std::regex("trigger " + c + " baseline " + n + " noise " + n)))
            << lines[18 + ch];
        EXPECT_TRUE(std::regex_match(
            lines[35 + ch],
            std::regex("sipm " + c + " dark-rate-hz " + n + " crosstalk " + n + " gain-lsb " + n)))
            << lines[35 + ch];
    }
    EXPECT_TRUE(std::regex_match(lines[34], std::regex("cluster baseline " + n + " noise " + n)));
    EXPECT_EQ(lines.back(), "dead none");

    // At coarse 63 the fine LSB is (63 + 20) / (40 + 20) times as large: everything reads smaller.
    const std::string bank25 = ok("asic-bank 0 25");
    const std::string at63 = ok("discriminators 0 63 10");
    // Giving coarse values on the command line must not write bank 25 (0x19), the bank that sets
    // the board's coarse value further down.
    EXPECT_EQ(ok("asic-bank 0 25"), bank25);
    EXPECT_EQ(split_lines(at63)[0], "time-coarse 63");
    EXPECT_EQ(split_lines(at63)[1], "trigger-coarse 10");
    // (40 + 20) / (63 + 20) = 60 / 83 for time at coarse 63; trigger at coarse 10 gives 60 / 30 =
    // 2. The 2e-4 allows for rounding to four decimals.
    const double ratio = 60.0 / 83.0;
    EXPECT_NEAR(value_after(at63, "time 7", "baseline"),
                value_after(now, "time 7", "baseline") * ratio, 2e-4);
    EXPECT_NEAR(value_after(at63, "trigger 3", "noise"),
                value_after(now, "trigger 3", "noise") * 60.0 / 30.0, 2e-4);
    EXPECT_NEAR(value_after(at63, "sipm 12", "gain-lsb"),
                value_after(now, "sipm 12", "gain-lsb") * ratio, 2e-4);
    // Dark rate and the cluster baseline do not depend on the coarse setting, so they must match
    // exactly.
    EXPECT_EQ(value_after(at63, "sipm 12", "dark-rate-hz"),
              value_after(now, "sipm 12", "dark-rate-hz"));
    EXPECT_EQ(value_after(at63, "cluster", "baseline"), value_after(now, "cluster", "baseline"));

    // The board's own coarse setting, as the host writes it.
    spi(2, {0x19, 0x00, 63 << 1});
    EXPECT_EQ(ok("discriminators 0"), ok("discriminators 0 63 40"));
}

TEST_F(SimAsicControlTest, DiscriminatorsRepeatForASeedAndDifferBetweenBoards) {
    // `same` matches this fixture; `next` has two boards on seed 2, whose board 1 must match this
    // fixture's board 0.
    ksim::Emulator same(ksim::assign_profiles({"default"}, std::nullopt), 3, 1, {});
    ksim::Emulator next(ksim::assign_profiles({"default", "default"}, std::nullopt), 2, 1, {});
    const std::string mine = ok("discriminators 0");
    EXPECT_EQ(ksim::run_control(same, "discriminators 0").text, mine);
    // Board 1 of seed 2 is seeded 3, like board 0 here; its board 0 is another board.
    EXPECT_EQ(ksim::run_control(next, "discriminators 1").text, mine);
    EXPECT_NE(ksim::run_control(next, "discriminators 0").text, mine);
}

TEST_F(SimAsicControlTest, DeadChannelsAreListedUntilRevived) {
    EXPECT_EQ(ok("dead-channel 0 5 on"), "ok");
    EXPECT_EQ(ok("dead-channel 0 12 on"), "ok");
    EXPECT_EQ(split_lines(ok("discriminators 0")).back(), "dead 5 12");
    EXPECT_EQ(ok("dead-channel 0 5 off"), "ok");
    // Turning one channel off removes only that channel from the list.
    EXPECT_EQ(split_lines(ok("discriminators 0")).back(), "dead 12");
}

TEST_F(SimAsicControlTest, BadArgumentsAreRefused) {
    for (const char* command :
         {"asic-bank 0 39", "asic-bank 0 x", "asic-fail 0 40", "asic-banks 5", "asic-transfers",
          "discriminators 0 63", "discriminators 0 64 1", "discriminators 0 1 x",
          "discriminators 3", "discriminators 0 1 2 3", "dead-channel 0 16 on",
          "dead-channel 0 1 dead", "dead-channel 0 1", "dead-channel 2 1 on"}) {
        EXPECT_FALSE(run(command).ok) << command;
    }
}

}  // namespace
