#include "velk/cmd/reset_cmd.h"

#include <easylogging++.h>

#include "velk/core/velk_board.h"

namespace po = boost::program_options;

po::options_description ResetCmd::options() {
    po::options_description desc("Reset command options", command_line_length,
                                 min_description_length);
    // -b stays with the generic --board, as in every other command.
    desc.add_options()
        ("velk_ip,i", po::value<bool>(&velk_ip)->default_value(false)->implicit_value(true),
         "Resets VELK FPGA IP Core operation (not registers)")
        ("velk_conf,c", po::value<bool>(&velk_conf)->default_value(false)->implicit_value(true),
         "Resets VELK FPGA IP Core configuration registers only")
        ("fpga_blks", po::value<bool>(&fpga_blks)->default_value(false)->implicit_value(true),
         "Resets non-VELK FPGA blocks (not registers)")
        ("fpga,f", po::value<bool>(&fpga)->default_value(false)->implicit_value(true),
         "Resets the entire FPGA")
        ("ftdi_usb,u", po::value<bool>(&ftdi_usb)->default_value(false)->implicit_value(true),
         "Resets FTDI USB interface")
        ("all,a", po::value<bool>(&all)->default_value(false)->implicit_value(true),
         "Resets EVERYTHING");
    return desc;
}

void ResetCmd::validateOptions(po::variables_map&) {
    if (velk_ip || fpga || fpga_blks || ftdi_usb || velk_conf || all) return;
    LOG(ERROR) << "You MUST select, at least, one reset";
    LOG(ERROR) << " -i : VELK IP Core";
    LOG(ERROR) << " -c : VELK IP Core configuration registers";
    LOG(ERROR) << " --fpga_blks : FPGA Blocks";
    LOG(ERROR) << " -f : FPGA (all)";
    LOG(ERROR) << " -u : FTDI USB chip";
    LOG(ERROR) << " -a : All";
    throw std::string("Aborting...");
}

void ResetCmd::execute_command() {
    VelkBoard* b = get_board();
    if (all) ftdi_usb = velk_ip = fpga = fpga_blks = velk_conf = true;
    b->stop_acquisition();
    LOG(INFO) << "The following board sub-modules (in the same order as they appear) have been "
                 "RESET:";
    if (fpga) {
        LOG(INFO) << " - FPGA (all)";
        b->fpga_reset_cmd();
    }
    if (fpga_blks) {
        LOG(INFO) << " - FPGA Blocks";
        b->user_reset_cmd();
    }
    if (velk_ip) {
        LOG(INFO) << " - VELK IP Core";
        b->velk_reset_cmd();
    }
    if (velk_conf) {
        LOG(INFO) << " - VELK IP Core configuration registers";
        b->clear_internal_registers();
    }
    if (ftdi_usb) {
        LOG(INFO) << " - FTDI USB chip";
        b->ftdi_reset_cmd();
    }
}
