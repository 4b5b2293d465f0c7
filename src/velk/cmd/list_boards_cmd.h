// `list_boards`: every board found on USB with its channels.
#pragma once

#include "velk/frame/action_cmd.h"

class ListBoardsCmd : public ActionCmd {
  public:
    std::string name() override { return "list_boards"; }
    std::string description() override { return "Show connected boards"; }
    void execute_command() override;
};
