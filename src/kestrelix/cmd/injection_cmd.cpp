/*
 * Takes an optional list of ASIC input channels and checks that each is below
 * KestrelixBoard::channels. With a list, it enables injection on those channels; without one, it
 * clears all injection pulses. It then logs an ON/OFF line per channel. The board object exists
 * only for the duration of execute_command.
 */
#include "kestrelix/cmd/injection_cmd.h"

#include <easylogging++.h>

#include <array>
#include <cstdio>

namespace po = boost::program_options;

po::options_description KestrelixInjectionCmd::options() {
    po::options_description desc("Configures injection board", command_line_length,
                                 min_description_length);
    desc.add_options()(
        "injectionchs,i", po::value<std::vector<unsigned int>>()->multitoken(),
        "Select the list of Kestrelix enabled channels at the input (0-15). Only the enabled "
        "channels will receive the signal from the injection board.");
    return desc;
}

void KestrelixInjectionCmd::validateOptions(po::variables_map& vm) {
    // The presence of the option alone chooses between setting channels and clearing all of them
    // in execute_command.
    has_channels = vm.count("injectionchs") != 0;
    if (!has_channels) return;
    injectionchs = vm["injectionchs"].as<std::vector<unsigned int>>();
    // The register has one bit per ASIC input; there is no channel 16.
    for (unsigned ch : injectionchs)
        if (ch >= KestrelixBoard::channels)
            throw "Wrong injection channel (" + std::to_string(ch) + "). Channels: 0-15";
}

void KestrelixInjectionCmd::execute_command() {
    // Zero-initialised, so unlisted channels report OFF. Indexing by listed channels stays in
    // range because validateOptions rejected any value of 16 or more, and duplicates just set the
    // same entry again.
    std::array<bool, KestrelixBoard::channels> status{};
    kboard = std::make_unique<KestrelixBoard>(get_board());
    if (has_channels) {
        kboard->set_injection_channels(injectionchs);
        for (unsigned ch : injectionchs) status[ch] = true;
    } else {
        kboard->clear_all_injection_pulse();
    }
    LOG(INFO) << "Injection status:";
    for (int ch = 0; ch < KestrelixBoard::channels; ++ch) {
        char line[32];
        std::snprintf(line, sizeof line, "  - CH[%2d]: %s", ch, status[ch] ? "ON " : "OFF");
        LOG(INFO) << line;
    }
    // The board is released at the end of each command run.
    kboard.reset();
}
