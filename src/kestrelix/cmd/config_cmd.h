// `config`: the FPGA-side trigger and monitor settings and the ASIC registers, from options, a
// configuration file or both; optionally keeps watching the file and re-applies it on change.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kestrelix/cmd/config_options.h"
#include "kestrelix/kestrelix_board.h"
#include "velk/frame/action_cmd.h"

class KestrelixConfigCmd : public ActionCmd, private ConfigValues {
  public:
    using ConfigValues::not_given;
    static constexpr unsigned reload_poll_ms = 250;

    std::string name() override { return "config"; }
    std::string description() override { return "Configure Kestrelix"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

    // The file phase, once or watched; false when a signal ended the watch.
    bool load_config_file();
    time_t do_auto_reload(time_t last);
    void config_params_once_fpga();
    void config_params_once_asic_global();
    void config_params_once_asic_digital();
    void config_params_once_asic_channels();
    void set_on_change(std::string name, uint16_t value);
    void set_channel_args(std::string name, std::vector<int64_t> args);
    void prepare_configuration(bool allow_reset);
    void configure_once();
    void finish_configuration();

  private:
    bool config_given = false;

    std::unique_ptr<KestrelixBoard> kboard;
    uint64_t saved_injection = 0;
};
