// `threshold_scan`: finds the coarse thresholds that put every enabled channel's discriminator
// transition inside the fine range, sweeps each fine threshold with the duty-cycle meter,
// reports the transitions with a ready-made `config` option line and writes every curve.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrelix/kestrelix_board.h"
#include "kestrelix/scan/threshold_curves.h"
#include "velk/frame/action_cmd.h"
#include "velk/util/progress.h"

class KestrelixThresholdScanCmd : public ActionCmd {
  public:
    std::string name() override { return "threshold_scan"; }
    std::string description() override { return "Performs a threshold scan"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    // Thrown by duty_cycle_at when SIGINT or SIGTERM came: the scan ends without a file.
    struct Interrupted {};

    void init_kstx_board();
    unsigned vth_coarse_scan(const std::string& coarse, const std::string& fine, uint16_t source,
                             uint16_t first, uint16_t step);
    uint16_t vth_sweep(const std::string& param, threshold_curves::Curve& curve);
    double duty_cycle_at(const std::string& param, uint16_t value);
    void scan();
    void print_results();
    void write_results_file();
    std::string config_option_line() const;
    // How many coarse values a search from first in steps of step can try.
    static unsigned coarse_values(unsigned first, unsigned step);

    std::unique_ptr<KestrelixBoard> kstx_board;
    std::string results;
    double dutywindow = 10000;
    // Held signed and wide, so that a refusal quotes the value as typed.
    int64_t min_thcoarse = 63;
    int64_t min_thtrgcoarse = 63;
    int64_t clearance = 4;
    int64_t step_thcoarse = 1;
    int64_t step_thtrgcoarse = 1;
    std::vector<int64_t> ch_enable;
    uint16_t enabled_count = 0;
    threshold_curves::ScanResult result;
    std::unique_ptr<velk::Progress> progress;
    uint64_t measurements = 0;
};
