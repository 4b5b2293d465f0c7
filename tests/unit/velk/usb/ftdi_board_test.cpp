/*
 * Exercises FTDI2XXBoard on its own, built straight from make_node records against a FakeD2xx
 * installed by FakeD2xxScope. It covers ordering channels by LocId, deriving the serial and
 * description as common prefixes, and opening and closing channel 0 at most once. It also covers
 * passing transfers through channel 0 and driving channel B's GPIO by taking the device away from
 * channel 0 for the duration. Checks use the fake's recorded call strings and the captured DEBUG
 * lines.
 */
#include "velk/usb/ftdi_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_d2xx.h"
#include "ft_node.h"
#include "usb_log_capture.h"

namespace {

using Bytes = std::vector<BYTE>;

// Keeps only Open and Close entries, matched by prefix, so handle lifetimes can be checked without
// fixing every set-up call in between.
std::vector<std::string> opens_and_closes(const std::vector<std::string>& calls) {
    std::vector<std::string> kept;
    for (const std::string& call : calls) {
        if (call.rfind("Open", 0) == 0 || call.rfind("Close", 0) == 0) kept.push_back(call);
    }
    return kept;
}

struct SerialCase {
    const char* board_serial;
    const char* candidate;
    bool matches;
};

TEST(FtdiBoardSerialTest, MatchesSerialsOneLetterLonger) {
    // Rows give the board's serial, a candidate and the expected answer. Identical, shorter,
    // two-characters-longer, empty and first-character-changed candidates are all refused. A
    // candidate that differs only in one final character after AB1234 is accepted.
    const std::vector<SerialCase> cases = {
        {"AB1234A", "AB1234B", true},  {"AB1234A", "AB1234A", false},
        {"AB1234A", "AB123", false},   {"AB1234A", "AB1234BC", false},
        {"AB1234A", "XB1234B", false}, {"AB1234A", "", false},
        {"AB1234", "AB1234C", true},   {"AB1234", "AB1234", false},
        {"AB1234", "AB12345C", false},
    };
    FakeD2xxScope scope;
    UsbLogCapture quiet;
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(std::string(c.board_serial) + " / " + c.candidate);
        FTDI2XXBoard board(0, make_node(c.board_serial, "Kestrelix", 1));
        EXPECT_EQ(board.matches_serial(c.candidate), c.matches);
    }
}

// Fixture giving each test a fresh fake backend and log capture; fake() is a shortcut to the
// installed FakeD2xx.
class FtdiBoardTest : public ::testing::Test {
  protected:
    FakeD2xx& fake() { return scope.fake(); }

    FakeD2xxScope scope;
    UsbLogCapture log;
};

TEST_F(FtdiBoardTest, ChannelsAreOrderedByLocIdAndNamesAreCommonPrefixes) {
    // Interface B is listed first, with the higher LocId.
    FTDI2XXBoard board(0, make_node("KX0042B", "Kestrelix board B", 0x12));
    // Once A joins, channel 0 is the record with the lowest LocId. The serial KX0042 and the
    // description "Kestrelix board " (trailing space kept) are the common prefixes of both
    // records.
    board.add_channel(1, make_node("KX0042A", "Kestrelix board A", 0x11));
    EXPECT_EQ(board.get_serial(), "KX0042");
    EXPECT_EQ(board.get_description(), "Kestrelix board ");
    // This is the same Id the channel registration log shows for a make_node record.
    EXPECT_EQ(board.get_id(), 0x04036010);
    ASSERT_EQ(board.channel_count(), 2u);
    EXPECT_EQ(board.channel_serial(0), "KX0042A");
    EXPECT_EQ(board.channel_serial(1), "KX0042B");

    // D's LocId 0x10 is the lowest, so adding it moves every earlier channel one place up:
    // channels are re-sorted on each add, not appended.
    board.add_channel(2, make_node("KX0042C", "Kestrelix board C", 0x13));
    board.add_channel(3, make_node("KX0042D", "Kestrelix board D", 0x10));
    EXPECT_EQ(board.channel_serial(0), "KX0042D");
    EXPECT_EQ(board.channel_serial(1), "KX0042A");
    EXPECT_EQ(board.channel_serial(2), "KX0042B");
    EXPECT_EQ(board.channel_serial(3), "KX0042C");
}

TEST_F(FtdiBoardTest, OpenPutsChannelZeroInFt245ModeOnce) {
    FTDI2XXBoard board(0, make_node("KX0042B", "Kestrelix B", 0x12));
    board.add_channel(1, make_node("KX0042A", "Kestrelix A", 0x11));

    // The second open is a no-op. The first call recorded is Open 1 because the index-1 node has
    // the lower LocId and is channel 0, and FT245 mode is set only once.
    board.open();
    board.open();
    EXPECT_EQ(fake().calls.front(), "Open 1");
    EXPECT_EQ(fake().count_calls("Open"), 1);
    EXPECT_EQ(fake().count_calls("SetBitMode 0 40"), 1);

    // Closing twice likewise gives one Close; the DEBUG lines below confirm each repeat was
    // noticed instead of reaching the driver.
    board.close();
    board.close();
    EXPECT_EQ(opens_and_closes(fake().calls), (std::vector<std::string>{"Open 1", "Close 1"}));

    // Lines are compared with ==, so these strings must match the logged text character for
    // character.
    const std::vector<std::string> board_lines = {"Opening channel 0", "Chanel 0 is already opened",
                                                  "Closing channel 0",
                                                  "Chanel 0 is already closed"};
    std::vector<std::string> logged;
    for (const std::string& line : log.at(el::Level::Debug)) {
        if (std::find(board_lines.begin(), board_lines.end(), line) != board_lines.end()) {
            logged.push_back(line);
        }
    }
    EXPECT_EQ(logged, board_lines);
}

// Leaving the scope without close() must still release channel 0's handle.
TEST_F(FtdiBoardTest, DestructionClosesAnOpenedBoard) {
    {
        FTDI2XXBoard board(0, make_node("KX0042A", "Kestrelix A", 0x11));
        board.add_channel(1, make_node("KX0042B", "Kestrelix B", 0x12));
        board.open();
    }
    EXPECT_EQ(opens_and_closes(fake().calls), (std::vector<std::string>{"Open 0", "Close 0"}));
}

TEST_F(FtdiBoardTest, TransfersGoThroughChannelZero) {
    FTDI2XXBoard board(0, make_node("KX0042A", "Kestrelix A", 0x11));
    board.add_channel(1, make_node("KX0042B", "Kestrelix B", 0x12));
    board.open();
    fake().calls.clear();

    Bytes request = {0x80, 0x01, 0x07};
    board.write(request.data(), request.size());
    // Five bytes wait: read and raw_read take two each, and empty_read_queue must discard the
    // fifth, leaving rx empty.
    fake().reply({1, 2, 3, 4, 5});
    Bytes reply(2);
    EXPECT_EQ(board.read(reply.data(), 2), 2u);
    EXPECT_EQ(reply, (Bytes{1, 2}));
    EXPECT_EQ(board.raw_read(reply.data(), 2), 2u);
    EXPECT_EQ(reply, (Bytes{3, 4}));
    board.empty_read_queue();
    board.enable_clock(false);

    EXPECT_EQ(fake().written, request);
    EXPECT_TRUE(fake().rx.empty());
    EXPECT_EQ(fake().calls.back(), "SetBitMode ff 0");
}

struct GpioCase {
    const char* name;
    bool board_opened;
    bool high;
    std::vector<std::string> opens_and_closes;
};

TEST_F(FtdiBoardTest, ChannelBGpioWorksAroundChannelZero) {
    // A closed board is opened on channel 0 first and opened again after channel 1 is done. An
    // opened board only gives up channel 0 for the duration and gets it back.
    const std::vector<GpioCase> cases = {
        {"board closed, pins high",
         false,
         true,
         {"Open 0", "Close 0", "Open 1", "Close 1", "Open 0", "Close 0"}},
        {"board opened, pins low", true, false, {"Close 0", "Open 1", "Close 1", "Open 0"}},
    };
    for (const GpioCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeD2xxScope case_scope;
        FakeD2xx& fake = case_scope.fake();
        // Answers the AB byte with FA AB so that channel 1's MPSSE synchronisation succeeds.
        fake.on_write = [&fake](const Bytes& bytes) {
            if (bytes == Bytes{0xAB}) fake.reply({0xFA, 0xAB});
        };
        FTDI2XXBoard board(0, make_node("KX0042A", "Kestrelix A", 0x11));
        board.add_channel(1, make_node("KX0042B", "Kestrelix B", 0x12));
        if (c.board_opened) board.open();
        fake.calls.clear();
        fake.written.clear();

        board.set_channel_b_gpio(c.high);

        EXPECT_EQ(opens_and_closes(fake.calls), c.opens_and_closes);
        const BYTE level = c.high ? 0xFF : 0x00;
        // 84 AB 85 is the synchronisation exchange; 82, the level byte and FF then set the high
        // GPIO byte.
        EXPECT_EQ(fake.written, (Bytes{0x84, 0xAB, 0x85, 0x82, level, 0xFF}));
        // Channel 1 goes to MPSSE without a bit-mode reset first.
        auto b_open = std::find(fake.calls.begin(), fake.calls.end(), "Open 1");
        auto b_close = std::find(b_open, fake.calls.end(), "Close 1");
        EXPECT_EQ(std::count(b_open, b_close, "SetBitMode 0 2"), 1);
        EXPECT_EQ(std::count(b_open, b_close, "SetBitMode 0 0"), 0);
        EXPECT_EQ(fake.count_calls("SetBitMode 0 40"), 2);
        EXPECT_EQ(case_scope.sleeps(), std::vector<unsigned>{100});
        fake.calls.clear();
    }
}

TEST_F(FtdiBoardTest, ChannelBGpioNeedsASecondChannel) {
    // A one-channel board throws a std::string naming the board before any driver call is made.
    FTDI2XXBoard board(0, make_node("KX0042A", "Kestrelix A", 0x11));
    try {
        board.set_channel_b_gpio(true);
        ADD_FAILURE() << "no error";
    } catch (const std::string& message) {
        EXPECT_EQ(message, "Board KX0042A has no channel B");
    }
    EXPECT_TRUE(fake().calls.empty());
}

}  // namespace
