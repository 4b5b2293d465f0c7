#include "velk/cmd/upload_firmware_cmd.h"

#include <easylogging++.h>

#include <fstream>

#include "velk/core/velk_board.h"
#include "velk/firmware/flash_memory.h"
#include "velk/firmware/mpsse_flash_port.h"
#include "velk/frame/stop_signals.h"

namespace po = boost::program_options;

namespace {

// The direct path refuses smaller bitstreams.
constexpr std::streamoff smallest_bitstream = 20000;

bool ends_with(const std::string& path, const char* extension) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, extension) == 0;
}

}  // namespace

po::options_description UploadFirmwareCmd::options() {
    po::options_description desc("Firmware command options", command_line_length,
                                 min_description_length);
    desc.add_options()("firmware,f", po::value<std::string>(&firmware), "Firmware file to upload")(
        "direct,d", po::bool_switch(&direct), "Upload firmware straight to the FPGA");
    return desc;
}

void UploadFirmwareCmd::validateOptions(po::variables_map&) {
    if (firmware.empty()) throw std::string("What firmware do you want to upload?");
    std::ifstream file(firmware, std::ios::binary | std::ios::ate);
    if (!file) throw std::string("Firmware file doesn't exist");
    // Checked here too, before the board is touched: the flash path would otherwise erase the
    // flash before it looks at the file.
    if (direct) {
        if (!ends_with(firmware, ".rbf")) throw std::string("Doesn't seem to be an rbf file");
        if (static_cast<std::streamoff>(file.tellg()) < smallest_bitstream)
            throw std::string(
                "Firmware file seems too small. Are you sure it's an compressed bitstream for "
                "EP3C5?");
    } else if (!ends_with(firmware, ".rpd")) {
        throw std::string("Doesn't seem to be an rpd file");
    }
}

void UploadFirmwareCmd::execute_command() {
    VelkBoard* b = get_board();
    LOG(INFO) << "Trying to upload " << firmware << " to board "
              << b->get_ftdi_board()->get_serial();
    StopSignals signals;
    std::string interruption;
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
