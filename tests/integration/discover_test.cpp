// VelkBoard::discover() against the emulated boards, through the emulator backend. Each test
// runs in its own process (the board factory lists the devices once per process).
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "harness.h"
#include "velk/core/board_selection.h"
#include "velk/core/velk_board.h"
#include "velk/core/velk_spi.h"
#include "velk/frame/logging_setup.h"

namespace {

// Collects the messages the library logs.
class LogCapture : public el::LogDispatchCallback {
  public:
    // A function-local static, so every callback instance the logging library creates writes to
    // the same list that the tests read; it lives for the whole process, which is why start()
    // clears it.
    static std::vector<std::string>& messages() {
        static std::vector<std::string> m;
        return m;
    }

  protected:
    // Stores only the message text, without level or time, so entries compare exactly with the
    // expected report lines.
    void handle(const el::LogDispatchData* data) override {
        messages().push_back(data->logMessage()->message());
    }
};

class DiscoverTest : public ::testing::Test {
  protected:
    // Order matters: KSTX_SIM is overwritten with the new daemon's socket before any board is
    // selected, logging is set to debug so the report is logged at all, and the list is cleared
    // only after the callback is installed, so it holds this test's messages alone.
    void start(const std::vector<std::string>& sim_args) {
        sim = std::make_unique<SimDaemon>(sim_args);
        setenv("KSTX_SIM", sim->socket().c_str(), 1);
        velk::configure_logging("debug", "%msg");
        el::Helpers::installLogDispatchCallback<LogCapture>("LogCapture");
        LogCapture::messages().clear();
    }
    // Uninstalls the callback so it does not outlive the fixture.
    void TearDown() override {
        el::Helpers::uninstallLogDispatchCallback<LogCapture>("LogCapture");
    }
    std::unique_ptr<SimDaemon> sim;
};

// Two default boards; KX0001 is picked by serial number.
TEST_F(DiscoverTest, DefaultBoardRecordAndReport) {
    start({"--boards", "2"});
    std::unique_ptr<VelkBoard> board(select_board("KX0001"));
    velk_specs_t s = board->discover();

    EXPECT_EQ(s.serial_number, "KX0001");
    // The board ID keeps its trailing space, as in the list_boards text.
    EXPECT_EQ(s.board_id, "B-KSX-T-002-01 ");
    EXPECT_EQ(s.firmware_id, "KSX_TDC_DAQ_CRT");
    EXPECT_EQ(s.date, "2019/03/14 10:22:05");
    EXPECT_TRUE(s.has_tdc && s.has_daq && s.has_crt);
    EXPECT_EQ(s.i2c_masters, 0);
    EXPECT_EQ(s.jtag_masters, 0);
    EXPECT_EQ(s.spi_masters, 1);
    EXPECT_EQ(s.tdc_channels, 4);
    EXPECT_EQ(s.daq_writers, 2);
    EXPECT_EQ(s.masters_base, 16);
    EXPECT_EQ(s.writers_base, 17);
    EXPECT_EQ(s.error_counters_base, 19);
    EXPECT_EQ(s.ref_clk_reg, 21);
    EXPECT_EQ(s.ref_clk_mhz, 60);
    EXPECT_EQ(s.tdc_liberal, 1);
    EXPECT_EQ(s.coarse_ts_bits, 26);
    EXPECT_EQ(s.coarse_width_bits, 8);
    EXPECT_EQ(s.fine_bits, 8);
    EXPECT_EQ(s.tdc_frame_bits, 50);
    // Four TDC channels of 50 bits come first, then the two 40-bit writers.
    EXPECT_EQ(s.frame_bits, (std::vector<int>{50, 50, 50, 50, 40, 40}));

    const std::vector<std::string> report = {
        "VELK Board Specifications:",
        "  - FTDI:",
        "     - Serial Number : KX0001",
        "     - Board ID      : B-KSX-T-002-01 ",
        "  - Firmware Compilation:",
        "     - Device Name : EP3C5",
        "     - Firmware ID : KSX_TDC_DAQ_CRT",
        "     - Build       : b118",
        "     - Date        : 2019/03/14 10:22:05",
        "     - Git version : 6fd8e6e9",
        "  - Firmware Capabilities:",
        "     - DAQ         : Yes",
        "     - TDC         : Yes",
        "     - CRT         : Yes",
        "  - Firmware Hard Specifications:",
        "     - #I2C Masters      : 0",
        "     - #JTAG Masters     : 0",
        "     - #SPI Masters      : 1",
        "     - TDC Implementation: Liberal",
        "        - Ref. Clock Frequency   : 60 MHz",
        "        - #Channels              : 4",
        "        - #Coarse Timestamp Bits : 26",
        "        - #Coarse Width Bits     : 8",
        "        - #Fine Bits             : 8",
        "        - #Bits per Frame        : 50",
        "     - #User DAQ Writers : 2",
        "        - #Bits per Frame  : 40",
        "        - #Bits per Frame  : 40",
    };
    const std::vector<std::string>& logged = LogCapture::messages();
    // Other messages precede the report, so its header line is searched for. The slice is clipped
    // at the end of the log, so a report cut short compares unequal instead of running past the
    // log.
    auto start = std::find(logged.begin(), logged.end(), report.front());
    ASSERT_NE(start, logged.end());
    EXPECT_EQ(std::vector<std::string>(start, std::min(logged.end(), start + report.size())),
              report);

    // Newer firmware puts the SPI clock divider in register 18; compare with the old firmware's 3
    // below.
    EXPECT_EQ(board->get_spi_master(0, 0, 3).clock_divider_reg, 18);
}

TEST_F(DiscoverTest, OldFirmwareUsesTheLegacySpiClockRegister) {
    start({"--profile", "old_firmware"});
    std::unique_ptr<VelkBoard> board(select_board(""));
    board->discover();
    // Firmware older than 2017-11-05 switches the SPI master to 2 and its clock divider to
    // register 3.
    EXPECT_TRUE(board->firmware_older_than(2017, 11, 5));
    VelkSPI spi = board->get_spi_master(0, 0, 3);
    EXPECT_EQ(spi.master, 2);
    EXPECT_EQ(spi.clock_divider_reg, 3);
}

// Without a TDC only the two writers remain in frame_bits, and the report says "No" instead of
// printing the TDC block.
TEST_F(DiscoverTest, FirmwareWithoutTdcReportsNoTdcBlock) {
    start({"--profile", "no_tdc"});
    std::unique_ptr<VelkBoard> board(select_board(""));
    velk_specs_t s = board->discover();
    EXPECT_FALSE(s.has_tdc);
    EXPECT_TRUE(s.has_daq);
    EXPECT_EQ(s.frame_bits, (std::vector<int>{40, 40}));
    const std::vector<std::string>& logged = LogCapture::messages();
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "     - TDC Implementation: Liberal"),
              logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "     - TDC         : No"), logged.end());
}

// Board 0 withholds one internal-register reply. Discovery must still finish with correct values,
// log exactly one retry, and the daemon's request log must show the same read-internal request
// twice in a row: the whole request is resent rather than the missing reply awaited again.
TEST_F(DiscoverTest, AWithheldRegisterReplyIsRetriedAsAWholeRequest) {
    start({});
    sim->ctl("fault 0 mute 1 read-internal");
    std::unique_ptr<VelkBoard> board(select_board(""));
    velk_specs_t s = board->discover();
    EXPECT_EQ(s.tdc_channels, 4);
    const std::vector<std::string>& logged = LogCapture::messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "Error in reading from ftdi, sleeping and retrying..."),
              1);
    EXPECT_EQ(
        sim->ctl("requests 0").find("read-internal 255\nread-internal 255\n") != std::string::npos,
        true);
}

}  // namespace
