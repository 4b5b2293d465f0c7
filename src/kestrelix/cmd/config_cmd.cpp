#include "kestrelix/cmd/config_cmd.h"

#include <easylogging++.h>
#include <sys/stat.h>

#include <iostream>
#include <optional>

#include "velk/frame/stop_signals.h"
#include "velk/util/sleep.h"

namespace po = boost::program_options;

namespace {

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
    declare_config_options(desc, *this);
    return desc;
}

void KestrelixConfigCmd::validateOptions(po::variables_map&) {
    config_given = !config_file.empty();
    if (auto_reload && !config_given)
        throw std::string("What configuration file do you want to load?");
    check_config_options(*this);
    if (soft_trigg && trg_sel_asic != 1)
        LOG(WARNING) << "ASIC in Internal trigger mode. Software trigger option (-G) ignored.";
    // Opening the board already changes it (clock, FSM): a file that is going to be refused is
    // refused before. Its names are checked against the ASIC's map, which needs no board.
    if (config_given) {
        VelkParams names(VelkSPI{}, KestrelixBoard::asic_register_width);
        KestrelixBoard::define_asic_params(names);
        names.read_settings(config_file);
    }
}

void KestrelixConfigCmd::execute_command() {
    kboard = std::make_unique<KestrelixBoard>(get_board());
    kboard->set_channel_b_gpio(false);
    if (keep_clock) set_keep_ftdi_clock();
    if (config_given && !load_config_file()) {
        kboard.reset();
        return;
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

bool KestrelixConfigCmd::load_config_file() {
    // A watch runs until the user ends it: SIGINT or SIGTERM end it between two polls, with the
    // board as the last reload left it, and the clock as -c asks.
    std::optional<StopSignals> signals;
    if (auto_reload) signals.emplace();
    time_t last = 0;
    do {
        last = do_auto_reload(last);
        velk::sleep_ms(reload_poll_ms);
    } while (auto_reload && StopSignals::received().empty());
    if (StopSignals::received().empty()) return true;
    LOG(WARNING) << "Configuration watch interrupted by " << StopSignals::received();
    return false;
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
    // Read and checked whole first: a faulty edit leaves the board as it was.
    const std::vector<VelkParams::Setting> settings = params.read_settings(config_file);
    prepare_configuration(true);
    params.apply(settings);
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
