// `version_firmware`: the FPGA firmware's description line, optionally after a data-bus test.
#pragma once

#include "velk/frame/action_cmd.h"

class FirmwareVersionCmd : public ActionCmd {
  public:
    std::string name() override { return "version_firmware"; }
    std::string description() override { return "Show firmware version"; }
    boost::program_options::options_description options() override;
    void execute_command() override;

  private:
    bool usb_debug = false;
};
