// The MPSSE engine's data and GPIO opcodes against a recording board: operands and data split
// across writes, bit order, clock-in answers, pin levels and what the board drives.
#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "ft2232/mpsse_engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

class RecordingWiring : public ksim::MpsseWiring {
  public:
    void low_pins_changed(uint8_t before, uint8_t after) override {
        low.emplace_back(before, after);
    }
    void high_pins_changed(uint8_t before, uint8_t after) override {
        high.emplace_back(before, after);
    }
    uint8_t clock_byte(uint8_t out, bool data) override {
        (data ? clocked_out : held).push_back(out);
        if (answers.empty()) return 0xEE;
        const uint8_t in = answers.front();
        answers.pop_front();
        return in;
    }
    uint8_t driven_low_pins() const override { return 0x64; }
    uint8_t low_pin_levels() const override { return levels; }

    std::vector<std::pair<uint8_t, uint8_t>> low, high;
    Bytes clocked_out, held;
    std::deque<uint8_t> answers;
    uint8_t levels = 0x20;
};

class SimMpsseData : public testing::Test {
  protected:
    SimMpsseData() { engine.wire(board); }
    void feed(const Bytes& bytes) { engine.from_host(ksim::kModeMpsse, bytes); }
    Bytes answers() {
        Bytes out(1 << 17);
        out.resize(engine.to_host(ksim::kModeMpsse, out));
        return out;
    }

    RecordingWiring board;
    ksim::MpsseEngine engine;
};

TEST_F(SimMpsseData, ClockOutCommandsTakeTheirLengthAndDataAcrossWrites) {
    // 0x11 MSB first, 0x19 LSB first: the board sees the wire order, first bit in bit 7.
    for (const Bytes& part : {Bytes{0x11}, Bytes{0x01}, Bytes{0x00, 0x80}, Bytes{0x01, 0x19, 0x00},
                              Bytes{0x00}, Bytes{0x01, 0x10, 0, 0, 0xC3, 0x18, 0, 0, 0x0F}}) {
        feed(part);
    }
    EXPECT_EQ(board.clocked_out, (Bytes{0x80, 0x01, 0x80, 0xC3, 0xF0}));
    EXPECT_TRUE(answers().empty());
    // Data bytes that look like opcodes are data: nothing is answered or set.
    feed({0x19, 0x02, 0x00, 0x81, 0xAB, 0x80});
    EXPECT_EQ(board.clocked_out.size(), 8u);
    EXPECT_TRUE(answers().empty());
    EXPECT_TRUE(board.low.empty());
}

TEST_F(SimMpsseData, ClockInAnswersWhatTheBoardShiftsBack) {
    board.answers = {0x14, 0x05, 0x06};
    feed({0x24, 0x02});
    EXPECT_TRUE(answers().empty());
    feed({0x00, 0x87});
    EXPECT_EQ(answers(), (Bytes{0x14, 0x05, 0x06}));
    EXPECT_EQ(board.held, (Bytes{0xFF, 0xFF, 0xFF}));  // data out is an input: pulled high
    feed({0x80, 0x00, 0x0B, 0x20, 0x00, 0x00});        // data out driven low
    EXPECT_EQ(answers(), Bytes{0xEE});
    EXPECT_EQ(board.held.back(), 0x00);

    feed({0x24, 0xFF, 0xFF});  // 65536 bytes
    EXPECT_EQ(answers().size(), 65536u);
}

TEST_F(SimMpsseData, LoopbackReadsBackTheHeldDataLine) {
    feed({0x84, 0x80, 0x02, 0x0B, 0x24, 0x01, 0x00, 0x85, 0x24, 0x00, 0x00});
    EXPECT_EQ(answers(), (Bytes{0xFF, 0xFF, 0xEE}));
}

TEST_F(SimMpsseData, PinWritesReportLevelsAndReadsMixWhatTheBoardDrives) {
    feed({0x80, 0x91});
    EXPECT_TRUE(board.low.empty());
    feed({0x9B});
    feed({0x82, 0x00, 0xFF, 0x82, 0xFF, 0xFF});
    // Inputs float high; outputs drive their value.
    ASSERT_EQ(board.low.size(), 1u);
    EXPECT_EQ(board.low[0], std::make_pair(uint8_t{0xFF}, uint8_t{0xF5}));
    EXPECT_EQ(board.high, (std::vector<std::pair<uint8_t, uint8_t>>{{0xFF, 0x00}, {0x00, 0xFF}}));

    // Bits 2, 5 and 6 read what the board drives where they are inputs (config_done high,
    // n_status and data low here); bit 7 is an output driven high.
    feed({0x81, 0x83});
    EXPECT_EQ(answers(), (Bytes{0xB1, 0xFF}));
    feed({0x80, 0x00, 0xFF, 0x81});  // all outputs: the board's levels do not show
    EXPECT_EQ(answers(), Bytes{0x00});
}

}  // namespace
