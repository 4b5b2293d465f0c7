// `upload_firmware`: programs the board's configuration flash with an .rpd file (verified by
// reading it back) and lets the FPGA reconfigure from it, or with -d clocks an .rbf bitstream
// straight into the FPGA; then reads the new firmware's description to show that it answers.
#pragma once

#include <string>

#include "velk/frame/action_cmd.h"

class UploadFirmwareCmd : public ActionCmd {
  public:
    std::string name() override { return "upload_firmware"; }
    std::string description() override { return "Upload a new firmware"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    std::string firmware;
    bool direct = false;
};
