// `mux64` (development): the four 4-to-1 multiplexers of the 64:16 SiPM multiplexer board, and
// which pixel each ASIC input then sees.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrelix/kestrelix_board.h"
#include "velk/frame/action_cmd.h"

class KestrelixMux64Cmd : public ActionCmd {
  public:
    std::string name() override { return "mux64"; }
    std::string description() override { return "Configure 64:16 SiPM multiplexer board"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    std::unique_ptr<KestrelixBoard> kboard;
    std::vector<unsigned int> groups;
    bool has_groups = false;
    int all_value = -1;
};
