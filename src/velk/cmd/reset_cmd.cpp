#include "velk/cmd/reset_cmd.h"

#include <easylogging++.h>

#include <algorithm>
#include <vector>

#include "velk/core/velk_board.h"

namespace po = boost::program_options;

struct ResetCmd::Target {
    bool ResetCmd::*flag;
    const char* name;
    char letter;  // '\0': the long name only
    const char* help;
    const char* label;           // in the error lines and in the report of what was reset
    void (VelkBoard::*reset)();  // nullptr for `all`, which selects every other
    int step;                    // place in the order the resets are sent in
};

// In the order of the help text and the error lines. The resets go out in `step` order,
// whatever the order on the command line: the FPGA first, the USB chip last.
std::span<const ResetCmd::Target> ResetCmd::targets() {
    static const Target table[] = {
        {&ResetCmd::velk_ip, "velk_ip", 'i', "Resets VELK FPGA IP Core operation (not registers)",
         "VELK IP Core", &VelkBoard::velk_reset_cmd, 3},
        {&ResetCmd::velk_conf, "velk_conf", 'c',
         "Resets VELK FPGA IP Core configuration registers only",
         "VELK IP Core configuration registers", &VelkBoard::clear_internal_registers, 4},
        // -b stays with the generic --board, as in every other command.
        {&ResetCmd::fpga_blks, "fpga_blks", '\0', "Resets non-VELK FPGA blocks (not registers)",
         "FPGA Blocks", &VelkBoard::user_reset_cmd, 2},
        {&ResetCmd::fpga, "fpga", 'f', "Resets the entire FPGA", "FPGA (all)",
         &VelkBoard::fpga_reset_cmd, 1},
        {&ResetCmd::ftdi_usb, "ftdi_usb", 'u', "Resets FTDI USB interface", "FTDI USB chip",
         &VelkBoard::ftdi_reset_cmd, 5},
        {&ResetCmd::all, "all", 'a', "Resets EVERYTHING", "All", nullptr, 0},
    };
    return table;
}

po::options_description ResetCmd::options() {
    po::options_description desc("Reset command options", command_line_length,
                                 min_description_length);
    for (const Target& target : targets()) {
        std::string names = target.name;
        if (target.letter != '\0') names += std::string(",") + target.letter;
        desc.add_options()(
            names.c_str(),
            po::value<bool>(&(this->*target.flag))->default_value(false)->implicit_value(true),
            target.help);
    }
    return desc;
}

void ResetCmd::validateOptions(po::variables_map&) {
    for (const Target& target : targets())
        if (this->*target.flag) return;
    LOG(ERROR) << "You MUST select, at least, one reset";
    for (const Target& target : targets()) {
        const std::string option = target.letter != '\0' ? std::string("-") + target.letter
                                                         : std::string("--") + target.name;
        LOG(ERROR) << " " << option << " : " << target.label;
    }
    throw std::string("Aborting...");
}

void ResetCmd::execute_command() {
    VelkBoard* b = get_board();
    std::vector<const Target*> chosen;
    for (const Target& target : targets())
        if (target.reset != nullptr && (all || this->*target.flag)) chosen.push_back(&target);
    std::ranges::sort(chosen, {}, &Target::step);
    b->stop_acquisition();
    LOG(INFO) << "The following board sub-modules (in the same order as they appear) have been "
                 "RESET:";
    for (const Target* target : chosen) {
        LOG(INFO) << " - " << target->label;
        (b->*target->reset)();
    }
}
