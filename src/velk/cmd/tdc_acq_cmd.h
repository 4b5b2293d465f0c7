// `tdc_acq`: time measurements with the FPGA's TDC. Checks a calibration file against the
// firmware, configures the TDC and its PLL, acquires for a number of events or a time and writes
// calibrated (or raw) events. Also converts a raw file offline (--calib_only), runs either board
// of a two-board coincidence (CRT) set-up, whose master drives the slave's clock over the cable,
// and walks the user through the clock and cable checks (--diganostic).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velk/frame/action_cmd.h"
#include "velk/tdc/velk_tdc.h"
#include "velk/util/console_input.h"

class VelkPLL;

class TdcAcqCmd : public ActionCmd {
  public:
    std::string name() override { return "tdc_acq"; }
    std::string description() override { return "Acquires data from built-in TDC"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;
    // The offline conversion writes files only: there "-" names a file.
    bool writes_data_to_standard_output() override { return output_file == "-" && !calib_only; }

  private:
    // The run between the TDC's creation and its release.
    void run();
    // Resets and releases the TDC and switches the board's clock output off, also after a
    // failure.
    void release();
    void require_tdc_capability();
    void load_calib_and_mismatch_check();
    void tdc_config_fw();
    bool validate_min_pwidth_value(double frequency, double min_pwidth_ns);
    void tdc_pll_config(VelkPLL* pll);
    // Warns when the master's clock, as the slave's PLL sees it, is not the one of this
    // board's calibration.
    void check_master_clock();
    void acquire(VelkPLL& pll);
    void wait_for_exit();

    // --- the interactive diagnostic: tdc_acq_diagnostic.cpp ---
    void perform_diagnostic(VelkPLL* pll);
    void diagnose_standalone(VelkPLL& pll);
    // False when the user stopped the program at a prompt.
    bool diagnose_coincidence(VelkPLL& pll);
    void send_coarse_reset_pulses(VelkPLL& pll);
    void listen_for_coarse_reset_pulses();
    // Logs what a prompt waited for; false when the user stopped the program instead.
    bool wait_for_user();

    bool is_slave() const { return coincidence && !master; }

    std::unique_ptr<VelkTDC> tdc;
    VelkBoard* board_in_use = nullptr;
    uint64_t events = 0;
    uint64_t msecs = 0;
    std::string calib_file;
    std::string output_file;
    std::string input_file;
    std::string raw_dump_file;
    bool calib_only = false;
    bool calib_skip = false;
    bool injection_pulse = false;
    int frames_between_checks = 239;
    double max_rate_kevts = 0;
    double min_pwidth = 0;
    int packet_size = 2048;
    std::vector<int16_t> en_channels;
    bool clk_mon = false;
    bool coarse_rst_cmd = false;
    bool coincidence = false;
    bool master = false;
    bool trg_filt = false;
    bool crt_filt = false;
    uint64_t progress_s = 1;
    bool diganostic = false;
    uint64_t truncate = 0;
};
