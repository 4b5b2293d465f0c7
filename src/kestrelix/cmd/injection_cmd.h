// `injection` (development): which ASIC inputs receive the injection board's pulse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrelix/kestrelix_board.h"
#include "velk/frame/action_cmd.h"

// Overrides ActionCmd's option, validation and execution hooks, with name() and description()
// inline; the private fields keep state between those hooks: an unsigned channel list, a flag that
// starts false, and the board, owned through a unique_ptr.
class KestrelixInjectionCmd : public ActionCmd {
  public:
    std::string name() override { return "injection"; }
    std::string description() override { return "Configure injection board"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;

  private:
    std::unique_ptr<KestrelixBoard> kboard;
    std::vector<unsigned int> injectionchs;
    bool has_channels = false;
};
