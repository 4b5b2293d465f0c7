/*
 * Checks the firmware file before any board is touched, then hands the board a writer that either
 * clocks a bitstream straight into the FPGA or programs the flash through an MPSSE port. An
 * interrupted flash write is reported and ends the command without querying the FPGA. Otherwise
 * the new firmware's description is read, and a failure to read it becomes an error that names the
 * upload.
 */
#include "velk/cmd/upload_firmware_cmd.h"

#include <easylogging++.h>

#include <fstream>

#include "velk/core/velk_board.h"
#include "velk/firmware/flash_memory.h"
#include "velk/firmware/mpsse_flash_port.h"
#include "velk/frame/stop_signals.h"

namespace po = boost::program_options;

po::options_description UploadFirmwareCmd::options() {
    po::options_description desc("Firmware command options", command_line_length,
                                 min_description_length);
    desc.add_options()("firmware,f", po::value<std::string>(&firmware), "Firmware file to upload")(
        "direct,d", po::bool_switch(&direct), "Upload firmware straight to the FPGA");
    return desc;
}

void UploadFirmwareCmd::validateOptions(po::variables_map&) {
    if (firmware.empty()) throw std::string("What firmware do you want to upload?");
    // Only tests that the file can be opened for reading.
    if (!std::ifstream(firmware, std::ios::binary))
        throw std::string("Firmware file doesn't exist");
    // Checked here too, before the board is touched: the flash path would otherwise erase the
    // flash before it looks at the file.
    if (direct)
        FTDI2XXChannel::check_bitstream_file(firmware);
    else
        FlashMemory::check_rpd_name(firmware);
}

void UploadFirmwareCmd::execute_command() {
    VelkBoard* b = get_board();
    LOG(INFO) << "Trying to upload " << firmware << " to board "
              << b->get_ftdi_board()->get_serial();
    StopSignals signals;
    std::string interruption;
    // The writer runs on the board's channel, and its by-reference captures let the flash path
    // pass its interruption text out of the lambda.
    const float rate = b->upload_firmware([&](FTDI2XXChannel& channel) {
        if (direct) return channel.upload_firmware(firmware);
        MpsseFlashPort port(channel);
        FlashMemory flash(port);
        flash.stop_request = StopSignals::received;
        const float flash_rate = flash.upload_firmware(firmware);
        interruption = flash.interruption;
        channel.set_mpsse_mode(true);
        return flash_rate;
    });
    if (!interruption.empty()) {
        LOG(WARNING) << "Firmware upload interrupted by " << interruption
                     << ": the flash holds an incomplete image. Run upload_firmware again.";
        return;
    }
    LOG(INFO) << "Sent firmare at " << rate << " bytes/sec. Requesting confirmation from FPGA...";
    std::string description;
    try {
        description = b->get_firmware_description();
    } catch (const std::string& error) {
        throw "The FPGA does not answer after the upload: the image did not configure it (" +
            error + ")";
    }
    LOG(INFO) << description;
}
