#include "kestrelix/cmd/config_cmd.h"

#include <easylogging++.h>
#include <sys/stat.h>

#include <iostream>

#include "velk/util/sleep.h"

namespace po = boost::program_options;

namespace {

po::typed_value<std::vector<unsigned int>>* unsigned_list() {
    return po::value<std::vector<unsigned int>>()->multitoken();
}

po::typed_value<bool>* switch_to(bool* field, bool when_given) {
    return po::value<bool>(field)->default_value(!when_given)->implicit_value(when_given);
}

po::typed_value<uint16_t>* maybe(uint16_t* field) {
    return po::value<uint16_t>(field)->default_value(KestrelixConfigCmd::not_given);
}

std::vector<unsigned int> given_list(po::variables_map& vm, const char* name) {
    if (vm.count(name) == 0) return {};
    return vm[name].as<std::vector<unsigned int>>();
}

void check_channel_pairs(const std::string& name, const std::vector<unsigned int>& args,
                         unsigned maximum) {
    if (args.size() % 2 != 0)
        throw "Wrong " + name + " format. Reminder: --" + name +
            " <ch> <value> [ <ch> <value> , ... ]";
    for (size_t i = 0; i < args.size(); i += 2) {
        const unsigned ch = args[i];
        const unsigned value = args[i + 1];
        if (ch > 15)
            throw "Wrong channel number (" + std::to_string(ch) + ") in --" + name +
                " option. Channels: 0-15";
        if (value > maximum)
            throw "Wrong --" + name + " parameter in channel #" + std::to_string(ch) + " (" +
                std::to_string(value) + "). Valid range: 0-" + std::to_string(maximum);
    }
}

void check_range(const std::string& name, uint16_t value, unsigned maximum,
                 bool marker_allowed = true) {
    if (marker_allowed && value == KestrelixConfigCmd::not_given) return;
    if (value > maximum)
        throw "--" + name + " out of range (" + std::to_string(value) + "). Range: 0-" +
            std::to_string(maximum);
}

// The classic 24-character form, e.g. "Wed Jun 30 21:49:08 1993".
std::string classic_time(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    return text;
}

}  // namespace

po::options_description KestrelixConfigCmd::options() {
    po::options_description desc("Config command options", command_line_length,
                                 min_description_length);
    desc.add_options()("auto_reload", switch_to(&auto_reload, true),
                       "Automatically reconfigure Kestrelix when the configuration file changes")(
        "calib_sel", maybe(&calib_sel),
        "Selects which channel (0-15) receive the external calibration pulse")(
        "trg_sel_asic", po::value<uint16_t>(&trg_sel_asic)->default_value(1),
        "ASIC trigger selector. 0 = Cluster, 1 = External, 2 = In Stage, 3 = NL ToT. NOT VALID "
        "NOW.")("trg_sel_fpga", po::value<uint16_t>(&trg_sel_fpga)->default_value(2),
                "FPGA trigger selector. 0 = Cluster, 1 = External, 2 = In Stage, 3 = NL ToT")(
        "fsm_mon", maybe(&fsm_mon),
        "FSM dedicated monitoring port. Select monitoring state from 0 to 15. Only available "
        "from B-KSX-T-002-01 on.")("dis_trg_mon", switch_to(&trigger_mon_enabled, false),
                                   "Disables trigger monitoring via CLK_MON SMA connector.")(
        "vth_pd", maybe(&vth_pd), "Peak Detector (PD) threshold voltage configuration (0-511)")(
        "vth_eos", maybe(&vth_eos), "End of Shaping (EoS) threshold voltage configuration (0-511)")(
        "vth_soc", maybe(&vth_soc),
        "Start of Conversion (SoC) threshold voltage configuration (0-511)")(
        "vth_eoc", maybe(&vth_eoc),
        "End of Conversion (EoC) threshold voltage configuration (0-511)")(
        "pwidth_rst", maybe(&pwidth_rst), "Pulse width of the asynchronous FSM RST state (0-15)")(
        "pwidth_armed", maybe(&pwidth_armed),
        "Pulse width of the asynchronous FSM ARMED state (0-15)")(
        "pwidth_shaper", maybe(&pwidth_shaper),
        "Pulse width controller of the End of Shaping (EoS) signal (0-15)")(
        "gain", maybe(&gain), "Current gain applied in the input stage of the energy paths")(
        "gain_rl", maybe(&gain_rl),
        "Load resistor that converts the amplified current in the input stage into a voltage")(
        "config_file,f", po::value<std::string>(&config_file), "Load configuration from this file")(
        "safe_reset,s", switch_to(&safe_reset, true), "Resets Kestrelix after each configuration")(
        "fpga_fsm,S", switch_to(&fpga_fsm, true), "Kestrelix ASIC FSM controlled by the FPGA")(
        "clk_disable,c", switch_to(&keep_clock, false),
        "Disables FPGA system clock after this configuring command.")(
        "soft_trigg,G", switch_to(&soft_trigg, true),
        "Assert when FPGA External Trigger is controlled by software (fast command).")(
        "v_anode,a", unsigned_list(),
        "Input channel voltage (Vanode[ch]: 0-511). Format: <ch> <value> [ <ch> <value> , ... ]")(
        "trg_delay,D", po::value<double>(&trg_delay)->default_value(-1),
        "Sets trigger delay in nanoseconds")(
        "v_clip,P", maybe(&v_clip),
        "Control voltage to introduce a DC current in the signal path (0-511)")(
        "vin_lim,L", maybe(&vin_lim),
        "Minimum DC voltage at the input stage (anode node) to ensure that input current mirror "
        "is in saturation (0-511)")("pz_shaper,p", unsigned_list(),
                                    "PZ Shaper parameters. Format <ResPZ> (0-63) <CapPZ> (0-15)")(
        "th_mode,k", switch_to(&th_mode, true),
        "Sampler analog output selector. Low: peak detector. High: track and hold")(
        "i_thcoarse,T", maybe(&i_thcoarse),
        "Global coarse threshold at the current comparator for time signal (0-63)")(
        "i_thtrgcoarse,R", maybe(&i_thtrgcoarse),
        "Global coarse threshold at the current comparator for low level trigger (0-63)")(
        "i_thcluster,U", maybe(&i_thcluster),
        "Global threshold at the current comparator for high level (cluster) trigger (0-63)")(
        "i_thch,t", unsigned_list(),
        "Threshold at the current comparator for the time signal path (IthCh[ch]: 0-63). "
        "Format: <ch> <value> [ <ch> <value> , ... ]")(
        "i_trgthch,r", unsigned_list(),
        "Threshold at the current comparator for the low level trigger path (ITRGthCh[ch]: "
        "0-63). Format: <ch> <value> [ <ch> <value> , ... ]")(
        "energy_oen,e", unsigned_list(),
        "Linear ToT (energy) channel output enable. (0-1). Format: <ch> <value> [ <ch> <value> "
        ", ... ]")(
        "time_oen,i", unsigned_list(),
        "Non-Linear ToT (time) channel output enable. (0-1). Format: <ch> <value> [ <ch> "
        "<value> , ... ]")("fastor_dis,O", switch_to(&fastor_enabled, false),
                           "Disables non-linear ToT LVDS output")(
        "v_mon,m", unsigned_list(),
        "Sampled analog signal monitor (SMA U12). Format <ch> (0-15) <shaper=0/peak=1>")(
        "d_mon,M", unsigned_list(),
        "Digital outputs monitor (SMA U15). Format <number> (0-15) <FSM=0/outputs=1> (0-1)")(
        "d_mon_aux,N", maybe(&d_mon_aux), "Auxiliary digital outputs monitor (SMA U5)");
    return desc;
}

void KestrelixConfigCmd::validateOptions(po::variables_map& vm) {
    config_given = !config_file.empty();
    if (auto_reload && !config_given)
        throw std::string("What configuration file do you want to load?");
    validate_lists(vm);
    validate_scalars();
    if (soft_trigg && trg_sel_asic != 1)
        LOG(WARNING) << "ASIC in Internal trigger mode. Software trigger option (-G) ignored.";
}

void KestrelixConfigCmd::validate_lists(po::variables_map& vm) {
    v_anode = given_list(vm, "v_anode");
    i_thch = given_list(vm, "i_thch");
    i_trgthch = given_list(vm, "i_trgthch");
    time_oen = given_list(vm, "time_oen");
    energy_oen = given_list(vm, "energy_oen");

    pz_given = vm.count("pz_shaper") != 0;
    if (pz_given) {
        const std::vector<unsigned int> pz = given_list(vm, "pz_shaper");
        if (pz.size() != 2 || pz[0] > 63 || pz[1] > 15)
            throw std::string(
                "Select a valid --pz_shaper configuration. Format <ResPZ> (0-63) <CapPZ> (0-15).");
        res_pz = static_cast<uint16_t>(pz[0]);
        cap_pz = static_cast<uint16_t>(pz[1]);
    }
    v_mon_given = vm.count("v_mon") != 0;
    if (v_mon_given) {
        const std::vector<unsigned int> mon = given_list(vm, "v_mon");
        if (mon.size() != 2 || mon[0] > 15 || mon[1] > 1)
            throw std::string(
                "Select a valid --v_mon configuration. Format <ch> (0-15) <shaper=0/peak=1>.");
        v_mon_ch = static_cast<uint16_t>(mon[0]);
        v_mon_sel = static_cast<uint16_t>(mon[1]);
    }
    d_mon_given = vm.count("d_mon") != 0;
    if (d_mon_given) {
        const std::vector<unsigned int> mon = given_list(vm, "d_mon");
        if (mon.empty() || mon[0] > 15 || (mon.size() > 1 && mon[1] > 1))
            throw std::string(
                "Select a valid --d_mon configuration. Format <ch> (0-15) <outputs=0/FSM=1>.");
        d_mon_ch = static_cast<uint16_t>(mon[0]);
        d_mon_sel = static_cast<uint16_t>(mon.size() > 1 ? mon[1] : 0);
    }
    check_channel_pairs("v_anode", v_anode, 511);
    check_channel_pairs("i_thch", i_thch, 63);
    check_channel_pairs("i_trgthch", i_trgthch, 63);
    check_channel_pairs("time_oen", time_oen, 1);
    check_channel_pairs("energy_oen", energy_oen, 1);
}

void KestrelixConfigCmd::validate_scalars() {
    check_range("vth_pd", vth_pd, 511);
    check_range("vth_eos", vth_eos, 511);
    check_range("vth_soc", vth_soc, 511);
    check_range("vth_eoc", vth_eoc, 511);
    check_range("pwidth_rst", pwidth_rst, 15);
    check_range("pwidth_armed", pwidth_armed, 15);
    check_range("pwidth_shaper", pwidth_shaper, 15);
    check_range("gain", gain, 3);
    check_range("gain_rl", gain_rl, 3);
    check_range("calib_sel", calib_sel, 15);
    check_range("trg_sel_fpga", trg_sel_fpga, 3, false);
    check_range("trg_sel_asic", trg_sel_asic, 3, false);
    check_range("v_clip", v_clip, 511);
    check_range("vin_lim", vin_lim, 511);
    check_range("i_thcoarse", i_thcoarse, 63);
    check_range("i_thtrgcoarse", i_thtrgcoarse, 63);
    check_range("i_thcluster", i_thcluster, 63);
    check_range("FPRBSel", fsm_mon, 15);
}

void KestrelixConfigCmd::execute_command() {
    kboard = std::make_unique<KestrelixBoard>(get_board());
    kboard->set_channel_b_gpio(false);
    if (keep_clock) set_keep_ftdi_clock();
    if (config_given) {
        time_t last = 0;
        do {
            last = do_auto_reload(last);
            velk::sleep_ms(reload_poll_ms);
        } while (auto_reload);
    }
    prepare_configuration(!config_given);
    configure_once();
    finish_configuration();
    if (keep_clock) {
        LOG(INFO) << "";
        LOG(INFO) << "Press [ENTER] to exit...";
        std::cin.get();
        std::cin.clear();
    }
    kboard.reset();
}

time_t KestrelixConfigCmd::do_auto_reload(time_t last) {
    VelkParams& params = kboard->get_params();
    struct stat status;
    time_t modified = 0;
    if (::stat(config_file.c_str(), &status) != 0) {
        LOG(WARNING) << config_file << " was removed or unaccessible! It was created again.";
        params.read_from_spi();
        params.save_to_file(config_file);
        kboard->enable_ftdi_clk(keep_clock);
    } else {
        modified = status.st_mtime;
    }
    if (modified == last) return last;
    LOG(INFO) << "Last configuration modified on " << classic_time(modified);
    prepare_configuration(true);
    params.load_from_file(config_file);
    params.dump_to_spi();
    finish_configuration();
    return modified;
}

void KestrelixConfigCmd::prepare_configuration(bool allow_reset) {
    kboard->enable_ftdi_clk(true);
    saved_injection = kboard->clear_all_injection_pulse();
    kboard->enable_fpga_fsm(false);
    kboard->get_params().read_from_spi();
    if (allow_reset && safe_reset) kboard->asic_reset();
}

void KestrelixConfigCmd::configure_once() {
    config_params_once_fpga();
    config_params_once_asic_global();
    config_params_once_asic_digital();
    config_params_once_asic_channels();
    kboard->get_params().dump_to_spi();
}

void KestrelixConfigCmd::finish_configuration() {
    kboard->set_injection_reg(saved_injection);
    kboard->enable_fpga_fsm(fpga_fsm);
    kboard->enable_fpga_fsm();
}
