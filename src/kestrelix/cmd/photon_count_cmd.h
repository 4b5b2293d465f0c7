// `photon_count`: photon count rates of chosen channels against their fine time threshold and
// the coarse time threshold, from the FPGA's pulse counter; appended to a results file per
// coarse step, once or (-L) until SIGINT or SIGTERM ends it cleanly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrelix/kestrelix_board.h"
#include "kestrelix/scan/count_rates.h"
#include "velk/frame/action_cmd.h"
#include "velk/util/progress.h"

class KestrelixPhotonCountCmd : public ActionCmd {
  public:
    std::string name() override { return "photon_count"; }
    std::string description() override { return "Performs a Photon Count Rate (PCR) scan"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    using Thresholds = std::array<uint16_t, count_rates::channels>;

    void init_kstx_board();
    // Measures row[start ... stop]; returns how many were measured before a stop signal came.
    unsigned vth_sweep(uint16_t channel, uint16_t start, uint16_t stop,
                       std::array<double, count_rates::thresholds>& row);
    double measure_pcr();
    // Appends the first `rows` rows of one coarse step; returns how many it wrote.
    unsigned print_pcr(uint16_t coarse, const Thresholds& starts,
                       const count_rates::RateTable& table, unsigned rows);
    void write_pcr_header();
    // One coarse step over every enabled channel; false when a stop signal ended it.
    bool coarse_step_scan(uint16_t coarse, const Thresholds& current, Thresholds& starts,
                          count_rates::RateTable& table, uint64_t& rows_written);

    std::unique_ptr<KestrelixBoard> kstx_board;
    std::string results;
    double milliseconds = 100;
    uint16_t enabled_count = 0;
    uint16_t vth_count = 1;
    uint16_t coarse_count = 1;
    uint16_t coarse_step = 1;
    // Held signed and wide, so that a refusal quotes the value as typed.
    std::vector<int64_t> ch_enable;
    std::vector<int64_t> vth_range;
    std::vector<int64_t> coarse_range;
    std::array<bool, count_rates::channels> channel_on{};
    // One repetition's points (a threshold of a channel at a coarse value).
    std::unique_ptr<velk::Progress> progress;
    uint64_t points_measured = 0;
    bool has_vth_range = false;
    bool has_coarse_range = false;
    bool inf_loop = false;
};
