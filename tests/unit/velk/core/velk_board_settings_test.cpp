// The USB data-bus self-test and the DAQ and TDC rate settings of VelkBoard.
#include <array>
#include <functional>

#include "velk_board_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;
using Lines = std::vector<std::string>;

// The self-test sends internal fast command 0x06 and then 256 one-byte 0x0F requests. When every
// reply is correct it logs only at Debug level, ending with the no-errors line.
TEST_F(VelkBoardTest, DataBusTestWithAllRepliesCorrectOnlyLogsDebug) {
    board->debug_ftdi_data_bus_connectivity();

    ASSERT_EQ(core.requests.size(), 257u);
    EXPECT_EQ(core.requests[0], (Bytes{0x30, 0x06}));
    for (size_t i = 1; i < core.requests.size(); ++i) ASSERT_EQ(core.requests[i], Bytes{0x0F});
    const Lines debug = lines_at(el::Level::Debug);
    EXPECT_EQ(debug.front(), "USB FTDI Data bus check for errors...");
    EXPECT_EQ(debug.back(), " - No errors! :-)");
    EXPECT_TRUE(lines_at(el::Level::Error).empty());
}

// bus alters each byte the core sends back; per_bit holds the expected error count and share for
// each USB_D line; first_mismatch is a Debug line that must appear.
struct DataBusCase {
    const char* name;
    std::function<BYTE(BYTE)> bus;
    std::array<const char*, 8> per_bit;
    const char* first_mismatch;
};

TEST_F(VelkBoardTest, DataBusTestReportsErrorsPerLineAndFails) {
    const DataBusCase cases[] = {
        {"line 0 stuck low",
         [](BYTE v) { return static_cast<BYTE>(v & 0xFE); },
         {"128 (50%)", "0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)"},
         "Expected counter value: 0x1, received value: 0x0"},
        {"line 3 inverted",
         [](BYTE v) { return static_cast<BYTE>(v ^ 0x08); },
         {"0 (0%)", "0 (0%)", "0 (0%)", "256 (100%)", "0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)"},
         "Expected counter value: 0x1, received value: 0x9"},
        {"lines 6 and 7 stuck high",
         [](BYTE v) { return static_cast<BYTE>(v | 0xC0); },
         {"0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)", "0 (0%)", "128 (50%)", "128 (50%)"},
         "Expected counter value: 0x1, received value: 0xc1"},
    };
    for (const DataBusCase& c : cases) {
        SCOPED_TRACE(c.name);
        forget_traffic();
        core.data_bus = c.bus;
        try {
            board->debug_ftdi_data_bus_connectivity();
            ADD_FAILURE() << "no exception";
        } catch (const std::string& e) {
            EXPECT_EQ(e, "USB connectivity is broken. Please, contact us.");
        }
        const Lines errors = lines_at(el::Level::Error);
        ASSERT_EQ(errors.size(), 10u);
        EXPECT_EQ(errors[1], "#Errors per bit:");
        for (size_t b = 0; b < 8; ++b)
            EXPECT_EQ(errors[2 + b], " - USB_D[" + std::to_string(b) + "]: " + c.per_bit[b]);
        const Lines debug = lines_at(el::Level::Debug);
        EXPECT_NE(std::find(debug.begin(), debug.end(), c.first_mismatch), debug.end());
    }
}

struct RateCase {
    double kevts;
    int written;  // -1: refused
};

// Register 10 (0x0A) receives kEvts/s divided by 4 and rounded to the nearest step, with halves
// rounded up: 6 gives 1.5 and so 2, and 1021 gives 255.25 and so 255. 1022 would give 256, which
// does not fit a byte, so it is refused. A refused rate logs one Fatal line, throws "Aborting..."
// and sends nothing.
TEST_F(VelkBoardTest, DaqMaxRateIsSentInStepsOfFourKiloEvents) {
    const RateCase cases[] = {
        {1.9, -1}, {0.5, -1}, {2, 1},      {1020, 255}, {0, 0},
        {6, 2},    {4, 1},    {1021, 255}, {1022, -1},  {-1, -1},
    };
    for (RateCase c : cases) {
        SCOPED_TRACE(testing::Message() << c.kevts << " kEvts/s");
        forget_traffic();
        if (c.written < 0) {
            try {
                board->set_daq_max_rate(c.kevts);
                ADD_FAILURE() << "no exception";
            } catch (const std::string& e) {
                EXPECT_EQ(e, "Aborting...");
            }
            EXPECT_EQ(lines_at(el::Level::Fatal).size(), 1u);
            EXPECT_TRUE(fake().written.empty());
        } else {
            board->set_daq_max_rate(c.kevts);
            EXPECT_EQ(fake().written, (Bytes{0x50, 0x01, 0x0A, static_cast<BYTE>(c.written)}));
        }
    }
}

TEST_F(VelkBoardTest, DaqMaxRateMessagesNameTheRateAndTheStep) {
    EXPECT_THROW(board->set_daq_max_rate(1.9), std::string);
    EXPECT_EQ(lines_at(el::Level::Fatal), Lines{"DAQ Rate too low (1.9 kEvts/s). Minumum = 4"});
    board->set_daq_max_rate(2);
    EXPECT_EQ(lines_at(el::Level::Debug).front(), "Setting DAQ Maximum rate to 2 kEvts/s (1)...");
}

// 0x123 is 291 and goes out as the single byte 0x23 to internal register 11, while the log shows
// the full decimal value.
TEST_F(VelkBoardTest, TdcMinimumPulseWidthGoesToRegister11) {
    board->set_tdc_min_pwidth_cycles(0x123);
    EXPECT_EQ(fake().written, (Bytes{0x50, 0x01, 0x0B, 0x23}));
    EXPECT_EQ(lines_at(el::Level::Debug).front(), "Setting TDC minimum pulse width 291 cycles");
}

}  // namespace
