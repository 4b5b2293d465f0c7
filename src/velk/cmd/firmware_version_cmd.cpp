/*
 * Registers a single usb_debug switch and, when run, optionally tests the FTDI data bus before it
 * logs the firmware's description line as read from the board.
 */
#include "velk/cmd/firmware_version_cmd.h"

#include <easylogging++.h>

#include "velk/core/velk_board.h"

namespace po = boost::program_options;

po::options_description FirmwareVersionCmd::options() {
    po::options_description desc("Firmware version command options", command_line_length,
                                 min_description_length);
    // The switch defaults to false, and when it is given without a value it means true.
    desc.add_options()("usb_debug,u",
                       po::value<bool>(&usb_debug)->default_value(false)->implicit_value(true),
                       "When specified, FTDI USB Interface Data bits are checked.");
    return desc;
}

void FirmwareVersionCmd::execute_command() {
    VelkBoard* b = get_board();
    if (usb_debug) b->debug_ftdi_data_bus_connectivity();
    // Read before logging: a failed read must not leave an empty log line behind.
    const std::string description = b->get_firmware_description();
    LOG(INFO) << description;
}
