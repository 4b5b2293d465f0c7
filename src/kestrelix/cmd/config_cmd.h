// `config`: the FPGA-side trigger and monitor settings and the ASIC registers, from options, a
// configuration file or both; optionally keeps watching the file and re-applies it on change.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kestrelix/kestrelix_board.h"
#include "velk/frame/action_cmd.h"

class KestrelixConfigCmd : public ActionCmd {
  public:
    // Unsigned 16-bit options hold this when not given.
    static constexpr uint16_t not_given = 65535;
    static constexpr unsigned reload_poll_ms = 250;

    std::string name() override { return "config"; }
    std::string description() override { return "Configure Kestrelix"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

    time_t do_auto_reload(time_t last);
    void config_params_once_fpga();
    void config_params_once_asic_global();
    void config_params_once_asic_digital();
    void config_params_once_asic_channels();
    void set_on_change(std::string name, uint16_t value);
    void set_channel_args(std::string name, std::vector<unsigned int> args);
    void prepare_configuration(bool allow_reset);
    void configure_once();
    void finish_configuration();

  private:
    void validate_lists(boost::program_options::variables_map& vm);
    void validate_scalars();

    bool auto_reload = false;
    uint16_t calib_sel = not_given;
    uint16_t trg_sel_asic = 1;
    uint16_t trg_sel_fpga = 2;
    uint16_t fsm_mon = not_given;
    bool trigger_mon_enabled = true;
    uint16_t vth_pd = not_given;
    uint16_t vth_eos = not_given;
    uint16_t vth_soc = not_given;
    uint16_t vth_eoc = not_given;
    uint16_t pwidth_rst = not_given;
    uint16_t pwidth_armed = not_given;
    uint16_t pwidth_shaper = not_given;
    uint16_t gain = not_given;
    uint16_t gain_rl = not_given;
    std::string config_file;
    bool safe_reset = false;
    bool fpga_fsm = false;
    bool keep_clock = true;
    bool soft_trigg = false;
    double trg_delay = -1;
    uint16_t v_clip = not_given;
    uint16_t vin_lim = not_given;
    bool th_mode = false;
    uint16_t i_thcoarse = not_given;
    uint16_t i_thtrgcoarse = not_given;
    uint16_t i_thcluster = not_given;
    bool fastor_enabled = true;
    uint16_t d_mon_aux = not_given;

    bool config_given = false;
    bool pz_given = false;
    bool v_mon_given = false;
    bool d_mon_given = false;
    uint16_t res_pz = 0;
    uint16_t cap_pz = 0;
    uint16_t v_mon_ch = 0;
    uint16_t v_mon_sel = 0;
    uint16_t d_mon_ch = 0;
    uint16_t d_mon_sel = 0;
    std::vector<unsigned int> v_anode;
    std::vector<unsigned int> i_thch;
    std::vector<unsigned int> i_trgthch;
    std::vector<unsigned int> time_oen;
    std::vector<unsigned int> energy_oen;

    std::unique_ptr<KestrelixBoard> kboard;
    uint64_t saved_injection = 0;
};
