/*
 * VelkReactor owns every command that the constructor's callback registers. It keeps them in a map
 * by name and in a vector holding their listing order. run dispatches argv[1] to one command and
 * hands it the remaining arguments. It then writes that command's run record and turns the outcome
 * into the exit status. Commands are deleted only by the destructor.
 */
#include "velk/frame/velk_reactor.h"

#include <easylogging++.h>

#include <iostream>

#include "velk/frame/stop_signals.h"

VelkReactor::VelkReactor(int argc, char** argv,
                         const std::function<void(VelkReactor&)>& register_all)
    : argc(argc), argv(argv) {
    register_all(*this);
}

VelkReactor::~VelkReactor() {
    for (auto& [name, cmd] : commands) delete cmd;
}

void VelkReactor::register_command(ActionCmd* cmd) {
    const std::string name = cmd->name();
    auto [it, inserted] = commands.emplace(name, cmd);
    if (!inserted) {
        // A second command with the same name replaces and deletes the first. It keeps the first
        // one's place in the listing, so the name is not listed twice.
        delete it->second;
        it->second = cmd;
        return;
    }
    command_order.push_back(name);
}

void VelkReactor::print_usage() {
    std::cout << "Usage:" << std::endl;
    std::cout << " " << argv[0] << " <command> <command args>*" << std::endl;
    std::cout << std::endl;
    std::cout << "List of available commands are:" << std::endl;
    for (const std::string& word : command_order) {
        // Every word in command_order has a map entry, so operator[] here never inserts.
        std::cout << " * " << word << " : " << commands[word]->description() << std::endl;
    }
    std::cout << std::endl;
    std::cout << "For more information about a command try <command> --help" << std::endl;
    std::cout << std::endl;
}

void VelkReactor::visit_commands(const std::function<void(ActionCmd&)>& visit) const {
    for (const std::string& word : command_order) visit(*commands.at(word));
}

int VelkReactor::run() {
    if (argc < 2) {
        print_usage();
        return 1;
    }
    auto it = commands.find(argv[1]);
    if (it == commands.end()) {
        std::cout << "Unknown command " << argv[1] << std::endl << std::endl;
        print_usage();
        return 1;
    }
    ActionCmd& cmd = *it->second;
    cmd.run_record.begin(argc, argv);
    // Status starts at 1, so a std::string thrown by the command, caught and logged below, ends
    // the run with status 1.
    int status = 1;
    try {
        // Passing argv + 1 lets the command see its own name as argv[0].
        cmd.parse_and_run(argc - 1, argv + 1);
        cmd.finish();
        // A command that stopped early on SIGINT or SIGTERM says so in its status.
        status = StopSignals::exit_status();
    } catch (const std::string& e) {
        LOG(FATAL) << "Exception: " << e;
    } catch (...) {
        // For any other exception the record is still written with status 1, and the exception is
        // rethrown to the caller. write's result is not checked on this path.
        cmd.run_record.write(1, StopSignals::received());
        throw;
    }
    // A record that cannot be written turns success into 1 but leaves a signal status as it is.
    // For example, 130 stays 130.
    if (!cmd.run_record.write(status, StopSignals::received()) && status == 0) status = 1;
    return status;
}
