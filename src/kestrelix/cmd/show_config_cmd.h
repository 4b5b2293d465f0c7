// `show_config`: reads the ASIC's registers and shows them as configuration text, in the log or
// in a file that `config -f` loads; optionally dumps the raw SPI map with a loop-back word.
#pragma once

#include <memory>
#include <string>

#include "kestrelix/kestrelix_board.h"
#include "velk/frame/action_cmd.h"

class KestrelixShowConfigCmd : public ActionCmd {
  public:
    std::string name() override { return "show_config"; }
    std::string description() override { return "Shows current Kestrelix configuration"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    std::string spi_loopback_word;
    std::string dump_config_file;
    bool map = false;
    bool dec = false;
    std::unique_ptr<KestrelixBoard> kboard;
};
