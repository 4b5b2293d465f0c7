// Identification of a VelkBoard: discovery of the capability record and its report, the
// description strings, the board ID, the firmware date and the SPI master descriptor.
#include "velk/core/velk_spi.h"
#include "velk_board_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;
using Lines = std::vector<std::string>;

// Debug lines from the first one equal to `first` on.
Lines lines_from(const Lines& lines, const std::string& first) {
    // When no line equals `first`, find returns the end and the result is empty, so a missing
    // report makes the comparison fail rather than read past the end.
    auto it = std::find(lines.begin(), lines.end(), first);
    return Lines(it, lines.end());
}

class VelkBoardIdentityTest : public VelkBoardTest {
  protected:
    // A TDC and DAQ firmware: 0 I2C, 0 JTAG, 1 SPI master, 2 user writers.
    void load_firmware(BYTE tdc_channels) {
        // Index 0 is the firmware ID, 1 the build, 2 the date, 3 the git version and 4 the device
        // name, as the description and report tests read them back.
        core.strings = {"KSX TDC DAQ", "b42", "2018/03/14 10:22", "g1234abc", "EP3C5"};
        core.internal[1] = 0;
        core.internal[2] = 0;
        core.internal[3] = 1;
        core.internal[4] = 2;
        core.internal[5] = tdc_channels;
        core.internal[6] = 0x0A;  // liberal, 10 coarse timestamp bits
        core.internal[7] = 0x35;  // 3 coarse width bits, 5 fine bits
        // Registers 16 and 17 hold the two user writers' frame widths, 24 and 40 bits. Registers
        // 21 and 23 hold the reference clock in MHz, where each channel count's LayoutCase expects
        // it.
        core.internal[16] = 24;
        core.internal[17] = 40;
        core.internal[21] = 50;
        core.internal[23] = 60;
    }
};

struct LayoutCase {
    BYTE tdc_channels;
    uint8_t masters_base, writers_base, error_counters_base, ref_clk_reg, ref_clk_mhz;
};

TEST_F(VelkBoardIdentityTest, DiscoverDerivesRegisterBasesAndFrameSizes) {
    // The error counters take one register per two channels. With 4 channels the reference clock
    // is at 19 + 2 = 21, and with 5 channels it is at 20 + 3 = 23. The writers base follows the
    // masters base by the one SPI master.
    for (LayoutCase c : {LayoutCase{4, 16, 17, 19, 21, 50}, LayoutCase{5, 17, 18, 20, 23, 60}}) {
        SCOPED_TRACE(testing::Message() << int{c.tdc_channels} << " TDC channels");
        open_board("B-KSX-T-002-01");
        load_firmware(c.tdc_channels);

        const velk_specs_t s = board->discover();

        EXPECT_EQ(s.spi_masters, 1);
        EXPECT_EQ(s.daq_writers, 2);
        EXPECT_EQ(s.tdc_channels, c.tdc_channels);
        EXPECT_EQ(s.masters_base, c.masters_base);
        EXPECT_EQ(s.writers_base, c.writers_base);
        EXPECT_EQ(s.error_counters_base, c.error_counters_base);
        EXPECT_EQ(s.ref_clk_reg, c.ref_clk_reg);
        EXPECT_EQ(s.ref_clk_mhz, c.ref_clk_mhz);
        EXPECT_EQ(s.tdc_liberal, 1);
        EXPECT_EQ(s.coarse_ts_bits, 10);
        EXPECT_EQ(s.coarse_width_bits, 3);
        EXPECT_EQ(s.fine_bits, 5);
        // 10 coarse timestamp bits, 3 coarse width bits and 5 fine bits for each edge: 10 + 3 + 5
        // + 5 = 23.
        EXPECT_EQ(s.tdc_frame_bits, 23);
        // One width per TDC channel comes first, then one per user writer; with 4 channels that is
        // {23, 23, 23, 23, 24, 40}.
        std::vector<int> frame_bits(c.tdc_channels, 23);
        frame_bits.insert(frame_bits.end(), {24, 40});
        EXPECT_EQ(s.frame_bits, frame_bits);
        // The specs the board keeps must equal what discover returned.
        EXPECT_EQ(board->specs().frame_bits, frame_bits);
    }
}

TEST_F(VelkBoardIdentityTest, DiscoverReadsStringsThenAllRegistersInOneRequest) {
    load_firmware(4);
    const velk_specs_t s = board->discover();

    // Five one-byte requests, each carrying its string's index, then one 257-byte request that
    // reads all the registers at once.
    ASSERT_EQ(core.requests.size(), 6u);
    for (BYTE k = 0; k < 5; ++k) EXPECT_EQ(core.requests[k], Bytes{k});
    EXPECT_EQ(core.requests[5].size(), 257u);
    EXPECT_EQ(s.firmware_id, "KSX TDC DAQ");
    EXPECT_EQ(s.build, "b42");
    EXPECT_EQ(s.date, "2018/03/14 10:22");
    EXPECT_EQ(s.git_version, "g1234abc");
    EXPECT_EQ(s.device_name, "EP3C5");
    // The serial number and board ID come from the opened device, not from the firmware strings.
    EXPECT_EQ(s.serial_number, "KX0042A");
    EXPECT_EQ(s.board_id, "B-KSX-T-002-01");
    // Discovery must leave no reply bytes unread.
    EXPECT_TRUE(fake().rx.empty());
}

TEST_F(VelkBoardIdentityTest, DiscoverLogsTheFullSpecificationReport) {
    load_firmware(4);
    // Only the top bit changes, so the timestamp bit count in the low bits stays 10 and the report
    // still shows 10.
    core.internal[6] = 0x8A;  // conservative
    board->discover();
    const Lines expected = {
        "VELK Board Specifications:",
        "  - FTDI:",
        "     - Serial Number : KX0042A",
        "     - Board ID      : B-KSX-T-002-01",
        "  - Firmware Compilation:",
        "     - Device Name : EP3C5",
        "     - Firmware ID : KSX TDC DAQ",
        "     - Build       : b42",
        "     - Date        : 2018/03/14 10:22",
        "     - Git version : g1234abc",
        "  - Firmware Capabilities:",
        "     - DAQ         : Yes",
        "     - TDC         : Yes",
        "     - CRT         : No",
        "  - Firmware Hard Specifications:",
        "     - #I2C Masters      : 0",
        "     - #JTAG Masters     : 0",
        "     - #SPI Masters      : 1",
        "     - TDC Implementation: Conservative",
        "        - Ref. Clock Frequency   : 50 MHz",
        "        - #Channels              : 4",
        "        - #Coarse Timestamp Bits : 10",
        "        - #Coarse Width Bits     : 3",
        "        - #Fine Bits             : 5",
        "        - #Bits per Frame        : 23",
        "     - #User DAQ Writers : 2",
        "        - #Bits per Frame  : 24",
        "        - #Bits per Frame  : 40",
    };
    // Only the report from its heading on is compared, so debug lines logged before it do not
    // matter.
    EXPECT_EQ(lines_from(lines_at(el::Level::Debug), "VELK Board Specifications:"), expected);
}

struct CapabilityCase {
    const char* firmware_id;
    bool tdc, daq, crt;
};

TEST_F(VelkBoardIdentityTest, CapabilitiesComeFromTheFirmwareIdAndGateTheReport) {
    const CapabilityCase cases[] = {
        {"KSX TDC DAQ", true, true, false},
        {"CRT-TDC", true, false, true},
        {"KSX plain", false, false, false},
    };
    // Each capability follows from the firmware ID alone, since load_firmware sets the same
    // registers every time. The TDC lines show only with a TDC and the writer lines only with DAQ,
    // while the CRT line always shows.
    for (const CapabilityCase& c : cases) {
        SCOPED_TRACE(c.firmware_id);
        open_board("B-KSX-T-002-01");
        load_firmware(4);
        core.strings[0] = c.firmware_id;
        const velk_specs_t s = board->discover();
        EXPECT_EQ(s.has_tdc, c.tdc);
        EXPECT_EQ(s.has_daq, c.daq);
        EXPECT_EQ(s.has_crt, c.crt);
        const Lines report = lines_from(lines_at(el::Level::Debug), "VELK Board Specifications:");
        auto shows = [&report](const std::string& line) {
            return std::find(report.begin(), report.end(), line) != report.end();
        };
        EXPECT_EQ(shows("        - #Channels              : 4"), c.tdc);
        EXPECT_EQ(shows("     - #User DAQ Writers : 2"), c.daq);
        EXPECT_TRUE(shows(std::string("     - CRT         : ") + (c.crt ? "Yes" : "No")));
    }
}

TEST_F(VelkBoardIdentityTest, FirmwareDescriptionIsOneLineOfTheFiveStrings) {
    load_firmware(4);
    EXPECT_EQ(board->get_firmware_description(),
              "Device: EP3C5. Firmware: KSX TDC DAQ. Build: b42@2018/03/14 10:22. "
              "Version: g1234abc.");
}

// An empty string and one of 255 bytes both come back whole, each string through its own request.
TEST_F(VelkBoardIdentityTest, DescriptionStringsOfEveryLengthArriveWhole) {
    const std::string longest(255, 'z');
    core.strings = {"", longest, "x", "", ""};
    EXPECT_EQ(board->get_firmware_description(),
              "Device: . Firmware: . Build: " + longest + "@x. Version: .");
    EXPECT_TRUE(fake().rx.empty());
}

struct BoardIdCase {
    const char* board_id;
    const char* project;
    uint8_t type, number, revision;
    const char* type_line;
};

TEST_F(VelkBoardIdentityTest, BoardIdFieldsAreParsedAsDecimalNumbers) {
    const BoardIdCase cases[] = {
        {"B-KSX-T-002-01", "KSX", 1, 2, 1, " - Type     : T"},
        {"B-KSX-X-001-03", "KSX", 0, 1, 3, " - Type     : X(Unknown)"},
        {"B-KSX-T-002-01 ", "KSX", 1, 2, 1, " - Type     : T"},
        {"B-KSX-T-002-01-EXTRA-MORE", "KSX", 1, 2, 1, " - Type     : T"},
        {"B-KSX-T-abc-7x", "KSX", 1, 0, 7, " - Type     : T"},
        {"B-KSX-T-300-01", "KSX", 1, 0, 1, " - Type     : T"},
        {"B-KSX", "KSX", 0, 0, 0, " - Type     : (Unknown)"},
        {"", "", 0, 0, 0, " - Type     : (Unknown)"},
    };
    // Numbers are read as decimal from their leading digits: "abc" gives 0, "7x" gives 7, and 300,
    // too big for a byte, gives 0. Type T gives 1, and any other letter gives 0 with "(Unknown)".
    // Fields after the revision and a trailing space are ignored.
    for (const BoardIdCase& c : cases) {
        SCOPED_TRACE(c.board_id);
        open_board(c.board_id);
        board->discover();
        // Clearing after discovery leaves only get_board_id_info's lines to compare.
        logs.clear();
        std::string project = "stale";
        // Nonzero start values show that every output gets written, even when its field is
        // missing.
        uint8_t type = 9, number = 9, revision = 9;
        board->get_board_id_info(project, type, number, revision);
        EXPECT_EQ(project, c.project);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(revision, c.revision);
        EXPECT_EQ(lines_at(el::Level::Debug),
                  (Lines{"Board Info:", std::string(" - Project  : ") + c.project, c.type_line,
                         " - Number   : " + std::to_string(c.number),
                         " - Revision : " + std::to_string(c.revision)}));
    }
}

TEST_F(VelkBoardIdentityTest, BoardVersionIsTheNumberAfterTheHeader) {
    const std::pair<const char*, int> cases[] = {
        {"B-KESTRELIX-T-001-07 A", 7}, {"KESTRELIX-T-001-123", 12}, {"KESTRELIX-T-001-4", 4},
        {"KESTRELIX-T-001-", 0},       {"B-KSX-T-002-01", 0},
    };
    // The version is read from at most two digits after the header, wherever the header starts:
    // "123" gives 12. Nothing after the header, or no header at all, gives 0.
    for (const auto& [board_id, version] : cases) {
        SCOPED_TRACE(board_id);
        open_board(board_id);
        board->discover();
        EXPECT_EQ(board->get_board_version("KESTRELIX-T-001-"), version);
    }
}

struct DateCase {
    const char* date;
    bool older_than_2017_11_05;
};

TEST_F(VelkBoardIdentityTest, FirmwareDateIsComparedAsYearMonthDay) {
    const DateCase cases[] = {
        {"2017/11/04 12:00:00", true},
        {"2017/11/05 09:00", false},
        {"2017/10/30 x", true},
        {"2016/12/31 x", true},
        {"2018/01/01 x", false},
        {"2017/11/04", true},
        {"", true},
    };
    // Only year, month and day are compared: the same day at any hour is not older. A date without
    // a time, and the empty string, both count as older.
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.date);
        open_board("B-KSX-T-002-01");
        core.strings[2] = c.date;
        board->discover();
        EXPECT_EQ(board->firmware_older_than(2017, 11, 5), c.older_than_2017_11_05);
    }
}

TEST_F(VelkBoardIdentityTest, OnlyOneSpiMasterIsDeclared) {
    // Index 1 is past the declared masters, so the call throws the message below as a std::string.
    try {
        board->get_spi_master(1, 0, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::string& e) {
        EXPECT_EQ(e, "Requested spi master bigger than the declared number of spi masters");
    }
}

struct SpiCase {
    const char* name;
    bool discovered;
    const char* date;
    uint8_t clock_divider_reg;
};

TEST_F(VelkBoardIdentityTest, SpiClockDividerRegisterDependsOnTheFirmwareDate) {
    const SpiCase cases[] = {
        {"before discovery", false, "", 3},
        {"old firmware", true, "2017/11/04 10:00", 3},
        // 1 I2C + 16 (masters base) + 2 JTAG + master 2
        {"new firmware", true, "2017/11/05 10:00", 21},
    };
    for (const SpiCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_board("B-KSX-T-002-01");
        load_firmware(4);
        // One I2C and two JTAG masters move the new firmware's divider register, as the sum in the
        // cases shows.
        core.internal[1] = 1;
        core.internal[2] = 2;
        core.strings[2] = c.date;
        // Without discovery the firmware date is unknown, and the old register 3 is used.
        if (c.discovered) board->discover();
        const VelkSPI spi = board->get_spi_master(0, 0x5, 3);
        EXPECT_EQ(spi.board, board.get());
        EXPECT_EQ(spi.master, 2);
        EXPECT_EQ(spi.option, 0x5);
        EXPECT_EQ(spi.word_bytes, 3);
        // Every master returned here reads with retries, whatever the firmware date.
        EXPECT_TRUE(spi.retrying_read);
        EXPECT_EQ(spi.clock_divider_reg, c.clock_divider_reg);
    }
}

}  // namespace
