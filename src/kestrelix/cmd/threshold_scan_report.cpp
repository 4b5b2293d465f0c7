// The threshold scan's console report and results file.
#include <easylogging++.h>

#include <cstdio>

#include "kestrelix/cmd/config_options.h"
#include "kestrelix/cmd/threshold_scan_cmd.h"
#include "velk/daq/output_file.h"

namespace tc = threshold_curves;

namespace {

// The `config` option that sets an ASIC parameter, as "-<letter>".
std::string config_flag(const char* param) {
    // Prefixes the letter of the option that find_config_option returns for this parameter name
    // with a dash.
    return std::string("-") + find_config_option(param)->letter;
}

void log_transitions(const char* family, const std::array<uint16_t, tc::channels>& transitions,
                     const std::array<bool, tc::channels>& channel_on) {
    for (int ch = 0; ch < tc::channels; ++ch) {
        char line[48];
        // The channel number is padded to two columns so the 16 lines align, and a disabled
        // channel shows "--" instead of a transition.
        std::snprintf(line, sizeof line, "  - %s[%2d] = ", family, ch);
        LOG(INFO) << line << (channel_on[ch] ? std::to_string(transitions[ch]) : "--");
    }
}

}  // namespace

std::string KestrelixThresholdScanCmd::config_option_line() const {
    // Each suggested threshold sits `clearance` LSBs below its transition. The arithmetic is done
    // in int64_t, so a transition of 2 with clearance 4 gives "-2" rather than a wrapped unsigned
    // value.
    const auto below = [this](uint16_t transition) {
        return std::to_string(int64_t{transition} - clearance);
    };
    // The order is the cluster threshold, the trigger and time coarse values, then the IthCh flag
    // followed by a channel and value pair for each enabled channel only.
    std::string line = config_flag("ICTth") + " " + below(result.cluster_transition) + " " +
                       config_flag("IbTRGthCoarse") + " " + std::to_string(result.trigger_coarse) +
                       " " + config_flag("IbITthCoarse") + " " +
                       std::to_string(result.time_coarse) + " " + config_flag("IthCh") + " ";
    for (int ch = 0; ch < tc::channels; ++ch)
        if (result.channel_on[ch])
            line += " " + std::to_string(ch) + " " + below(result.time_transitions[ch]);
    return line;
}

void KestrelixThresholdScanCmd::print_results() {
    LOG(INFO) << "";
    LOG(INFO) << "Optimal coarse thresholds:";
    LOG(INFO) << "  - IbITthCoarse (Time)    = " << result.time_coarse;
    LOG(INFO) << "  - IbITthCoarse (Trigger) = " << result.trigger_coarse;
    LOG(INFO) << "";
    LOG(INFO) << "Time discriminator transitions (in LSBs):";
    log_transitions("IthCh", result.time_transitions, result.channel_on);
    LOG(INFO) << "";
    LOG(INFO) << "Trigger discriminator transitions (in LSBs):";
    log_transitions("ITRGthCh", result.trigger_transitions, result.channel_on);
    LOG(INFO) << "";
    LOG(INFO) << "ICTth transition (in LSBs): " << result.cluster_transition;
    LOG(INFO) << "";
    LOG(INFO) << "Command line options friendly copy&paste (clearance = " << clearance << " LSBs):";
    LOG(INFO) << config_option_line();
    LOG(INFO) << "";
}

void KestrelixThresholdScanCmd::write_results_file() {
    OutputFile out;
    try {
        out.open(results, true);
    } catch (const std::string&) {
        throw "Unable to open output file '" + results + "' for writing!";
    }
    // The whole table is built in memory first and then written in a single call.
    const std::string text = tc::results_text(result);
    out.write(text.data(), text.size());
    out.close();
}
