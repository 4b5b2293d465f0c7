// `tdc_calib`: measures the TDC's delay-line bins with a code-density test. The sampling
// frequency is scanned upward, one acquisition per step, until the histograms pass the test of
// the firmware's TDC implementation; the bin centres then go to a calibration file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velk/frame/action_cmd.h"
#include "velk/tdc/velk_tdc.h"

class TdcCalibCmd : public ActionCmd {
  public:
    std::string name() override { return "tdc_calib"; }
    std::string description() override { return "Calibrates built-in TDC"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    // The analysis limit the firmware's TDC implementation needs.
    void require_limit(bool liberal);
    void configure_channels();
    void show_calib_info();
    void abort_if_capabilities_not_met();
    void prepare_tdc();
    // One step per nominal frequency until one passes; true when it did, with the frequency the
    // PLL really produced for it.
    bool scan(bool liberal, double& frequency);
    void report_failure(bool liberal);

    int taps_phase = 1;
    std::unique_ptr<VelkTDC> tdc;
    VelkBoard* board_in_use = nullptr;
    int min_clearance_typed = 0;
    uint16_t min_clearance = 0;
    double max_bin = 200;
    double max_std = 100;
    std::string raw_dump_file;
    std::string calib_outfile;
    double freq_steps = 10;
    double min_overlap = -1;
    double max_rate_kevts = 0;
    double min_pwidth = 0;
    uint64_t events = 0;
    uint64_t msecs = 0;
    uint64_t events_progress = 1;
    int frames_between_checks = 239;
    int packet_size = 2048;
    bool clk_mon = false;
    bool coarse_rst = false;
    bool calib_pulse = false;
    bool clk_ext = false;
    bool save_histo = false;
    std::vector<double> freq_range;
    std::vector<int16_t> en_channels;
};
