// The interactive diagnostic of tdc_acq: the clock checks of a standalone board, and the clock
// and cable checks of a coincidence pair, the slave sending coarse-reset pulses while the
// master counts them.
#include <easylogging++.h>

#include "velk/cmd/tdc_acq_cmd.h"
#include "velk/core/velk_board.h"
#include "velk/frame/stop_signals.h"
#include "velk/tdc/velk_pll.h"
#include "velk/usb/ftdi_board.h"
#include "velk/util/sleep.h"

namespace {

constexpr uint8_t internal_clock = 0;
constexpr uint8_t external_clock = 1;
constexpr int switch_tries = 10;
constexpr int standalone_ref_averages = 100;
constexpr int coincidence_ref_averages = 1000;
constexpr int listening_seconds = 5;

// Any nonzero flag reads as Bad, and zero reads as Good.
const char* health(uint8_t bad) { return bad != 0 ? "Bad" : "Good"; }

// Index 0 is reported as the internal clock and index 1 as the external port.
void log_clock_health(const uint8_t* clk_bad) {
    LOG(ERROR) << " 2a) The status of the Internal clock is " << health(clk_bad[0])
               << ". The status of the External clock is " << health(clk_bad[1]) << ".";
}

void log_reference(VelkTDC& tdc, int averages) {
    const double ref = tdc.get_pll_ref_clk_frequency(averages);
    LOG(INFO) << " 3) The reference clock frequency of the PLL is " << ref << " MHz.";
    LOG(INFO) << " 3a) Is that the expected value?";
}

}  // namespace

void TdcAcqCmd::perform_diagnostic(VelkPLL* pll) {
    LOG(INFO) << "";
    LOG(INFO) << "########################################";
    LOG(INFO) << "#####       DIAGNOSTIC  MODE       #####";
    LOG(INFO) << "########################################";
    LOG(INFO) << "";
    LOG(INFO) << "At this point...";
    LOG(INFO) << " 1) The board with SN '" << board_in_use->get_ftdi_board()->get_serial()
              << "'is reachable.";
    LOG(INFO) << " 2) Calibration file '" << calib_file << "' was successfully loaded.";
    LOG(INFO) << " 3) VELK TDC is almost configured.";
    LOG(INFO) << "";
    LOG(INFO) << "What is next?";
    LOG(INFO) << " 1) Is the board working standalone or in CRT mode? "
              << (coincidence ? "CRT" : "Standalone");
    // The PLL stays enabled through every check below and is disabled, along with its clock
    // monitor, once they return. A coincidence pair reaches the pulse exchange unless the slave's
    // operator wait fails.
    pll->enable(1);
    if (!coincidence) {
        diagnose_standalone(*pll);
    } else if (diagnose_coincidence(*pll)) {
        if (is_slave())
            send_coarse_reset_pulses(*pll);
        else
            listen_for_coarse_reset_pulses();
    }
    // Runs on the standalone path too, where nothing here enabled the monitor.
    pll->enable_clk_mon(false);
    pll->enable(0);
}

void TdcAcqCmd::diagnose_standalone(VelkPLL& pll) {
    uint8_t active = 0;
    uint8_t locked = 0;
    uint8_t bad[2] = {0, 0};
    pll.get_status(active, locked, bad);
    // A standalone board must run on its internal clock; in that case only the reference frequency
    // remains to check.
    if (active == internal_clock) {
        LOG(INFO) << " 2) The active clock source is OK (Internal).";
        log_reference(*tdc, standalone_ref_averages);
        return;
    }
    LOG(ERROR) << " 2) The active clock source is wrong (External). Should be the Internal.";
    // With both clocks healthy, the wrong source is reported without the health line or the
    // power-cycle advice.
    if (bad[0] == 0 && bad[1] == 0) return;
    log_clock_health(bad);
    LOG(ERROR) << " 3a) To fix this issue power cycle the board.";
}

bool TdcAcqCmd::diagnose_coincidence(VelkPLL& pll) {
    // A master must run on its internal clock and drives its clock-monitor output; a slave must
    // run on the external port.
    const uint8_t expected = master ? internal_clock : external_clock;
    const char* role = master ? "Master" : "Slave";
    if (master) {
        pll.enable_clk_mon(true);
    } else {
        LOG(INFO) << " 1a) Is the Master board running the diagnostic mode? Press [ENTER] when so.";
        // A failed wait ends the check before any clock is switched, and perform_diagnostic then
        // skips the pulse stage.
        if (!wait_for_user()) return false;
    }
    // Up to switch_tries attempts. The outcome is judged from the status read afterwards, not from
    // this call.
    pll.switch_clock(expected, switch_tries);
    uint8_t active = 0;
    uint8_t locked = 0;
    uint8_t bad[2] = {0, 0};
    pll.get_status(active, locked, bad);
    if (active == expected) {
        LOG(INFO) << " 2) The board is in " << role << " mode, and the active clock source is "
                  << VelkPLL::clock_name(expected) << " (as expected).";
        // bad[1] == 0 means the external port sees a good clock, which a master is not meant to
        // receive.
        if (master && bad[1] == 0)
            LOG(WARNING) << " 2a) A clock was detected in the External Clock port. Is the other "
                            "board also configured as Master?";
        log_reference(*tdc, coincidence_ref_averages);
        return true;
    }
    LOG(ERROR) << " 2) The board is in " << role << " mode, and the active clock source is "
               << VelkPLL::clock_name(active) << " (" << VelkPLL::clock_name(expected)
               << " expected).";
    log_clock_health(bad);
    if (master) {
        LOG(ERROR) << " 2b) At some point in the past the board was configured as Slave and the "
                      "software stopped abruptly and the PLL is struck on External port.";
        LOG(ERROR) << " 2c) To fix this issue you can either power cycle the board or start the "
                      "other board as Master (in diagnostic board). This will fix the problem.";
    } else {
        LOG(ERROR) << " 2b) If Master software is still running, check the UTP cable and RJ-45 "
                      "connectors.";
    }
    // A wrong clock still lets the pulse stage run, since that stage checks the cable on its own.
    return true;
}

void TdcAcqCmd::send_coarse_reset_pulses(VelkPLL& pll) {
    pll.switch_clock(internal_clock, switch_tries);
    LOG(INFO) << "Sending Coarse Reset pulses (Slave)... Press [Ctrl+C] when the Master board "
                 "ends the pulse detection.";
    // Each DAQ start sends one pulse over the cable. Ctrl+C ends the loop with the DAQ stopped.
    const auto frames = static_cast<uint8_t>(frames_between_checks);
    while (StopSignals::received().empty()) {
        board_in_use->stop_acquisition();
        board_in_use->start_acquisition(frames);
    }
    board_in_use->stop_acquisition();
    LOG(WARNING) << "Coarse Reset pulses stopped by " << StopSignals::received();
}

void TdcAcqCmd::listen_for_coarse_reset_pulses() {
    LOG(INFO) << "Press [ENTER] when the Slave board is running the diagnostic mode and sending "
                 "Coarse Reset pulses.";
    if (!wait_for_user()) return;
    LOG(INFO) << "Listening for Coarse Reset pulses coming from the Slave board...";
    // The flag is sampled once a second for listening_seconds, and each change between samples, in
    // either direction, counts as one pulse: samples false, true, true, false give two. Several
    // pulses between two samples that leave the flag as it was count as none.
    bool previous = tdc->coarse_rst_detected();
    int pulses = 0;
    for (int s = 0; s < listening_seconds; ++s) {
        velk::sleep_ms(1000);
        const bool current = tdc->coarse_rst_detected();
        if (current != previous) {
            LOG(INFO) << " - Pulse!";
            ++pulses;
        }
        previous = current;
    }
    if (pulses > 0)
        LOG(INFO) << "SUCCESS! " << pulses
                  << " Coarse Reset pulses coming from the Slave were detected.";
    else
        LOG(ERROR) << "Unable to detect Coarse Reset pulses via the UTP Cable. Chaeck cable / "
                      "RJ-45 connectors integrity.";
}
