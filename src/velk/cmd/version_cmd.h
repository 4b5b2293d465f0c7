// `version`: prints the program's version on standard output.
#pragma once

#include "velk/frame/action_cmd.h"
#include "velk/frame/tool_version.h"

class VersionCmd : public ActionCmd {
  public:
    std::string name() override { return "version"; }
    std::string description() override {
        return "Show current version (which is " + velk::tool_version + ")";
    }
    void execute_command() override;
};
