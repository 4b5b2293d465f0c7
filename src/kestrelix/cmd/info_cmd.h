// `info`: the board and firmware capabilities, the ASIC version read from the chip and a help
// text on the trigger schemes of `config`.
#pragma once

#include <memory>
#include <string>

#include "kestrelix/kestrelix_board.h"
#include "velk/core/velk_specs.h"
#include "velk/frame/action_cmd.h"

class KestrelixInfoCmd : public ActionCmd {
  public:
    std::string name() override { return "info"; }
    std::string description() override { return "Shows Kestrelix board useful information"; }
    void execute_command() override;

    void show_board_specs(velk_specs_t specs);
    void show_asic_specs();
    void show_trigger_help();

  private:
    std::unique_ptr<KestrelixBoard> kboard;
};
