// The command registry and dispatcher: one run executes the command named by argv[1].
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "velk/frame/action_cmd.h"

class VelkReactor {
  public:
    // register_all registers the program's commands, in listing order.
    VelkReactor(int argc, char** argv, const std::function<void(VelkReactor&)>& register_all);
    ~VelkReactor();
    VelkReactor(const VelkReactor&) = delete;
    VelkReactor& operator=(const VelkReactor&) = delete;

    // Takes ownership of cmd.
    void register_command(ActionCmd* cmd);
    void print_usage();
    // Calls visit with each registered command, in listing order.
    void visit_commands(const std::function<void(ActionCmd&)>& visit) const;
    // Runs the command; returns the exit status: 0, 1 when it failed or no command ran, 128 +
    // the signal's number when SIGINT or SIGTERM ended it early. Writes the run's record.
    int run();

  private:
    int argc;
    char** argv;
    std::map<std::string, ActionCmd*> commands;
    std::vector<std::string> command_order;
};
