// `version`: prints the program's version on standard output.
#pragma once

#include "velk/frame/action_cmd.h"

class VersionCmd : public ActionCmd {
  public:
    std::string name() override { return "version"; }
    std::string description() override { return "Show current version (which is " + version + ")"; }
    void execute_command() override;

  private:
    static inline const std::string version = "6fd8e6e9-18466836";
};
