// `reset`: sends the reset fast commands the user selects, in a fixed order.
#pragma once

#include <span>

#include "velk/frame/action_cmd.h"

class ResetCmd : public ActionCmd {
  public:
    std::string name() override { return "reset"; }
    std::string description() override {
        return "Resets the board: USB FTDI / FPGA Blocks / VELK Block / VELK configuration";
    }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    // One selectable reset: its option, the lines that name it and its request.
    struct Target;
    static std::span<const Target> targets();

    bool velk_ip = false;
    bool fpga = false;
    bool fpga_blks = false;
    bool ftdi_usb = false;
    bool velk_conf = false;
    bool all = false;
};
