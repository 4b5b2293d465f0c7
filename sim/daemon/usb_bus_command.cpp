/*
 * Implements the usb subcommand: splits argv at "--", parses the options before it with
 * Boost.Program_options, and runs the words after it as a child process on the virtual USB bus.
 * Board options are shared with the other subcommands through add_board_options and
 * read_board_options, and each --stall name becomes a VendorRequest that every device stalls. With
 * --socket, a Server on that socket serves the same Emulator for as long as the child runs.
 */
#include "daemon/usb_bus_command.h"

#include <boost/program_options.hpp>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "board/emulator.h"
#include "daemon/board_options.h"
#include "daemon/server.h"
#include "daemon/usb_bus_umockdev.h"

namespace po = boost::program_options;

namespace ksim {

namespace {

void print_usage(const po::options_description& options) {
    std::cout << "Usage: kstx-sim usb [--boards N] [--profile NAME|FILE]... [--seed S]\n"
              << "                    [--time-scale F] [--socket PATH] [--stall REQUEST]...\n"
              << "                    -- COMMAND [ARGS...]\n"
              << "Runs COMMAND with the emulated boards on a virtual USB bus: programs using\n"
              << "libusb or libftdi1 (kstx without KSTX_SIM) see them as real FTDI devices.\n"
              << "With --socket, the same boards also serve KSTX_SIM clients and\n"
              << "'kstx-sim ctl' while the command runs.\n\n"
              << options << '\n';
}

}  // namespace

int run_usb_command(int argc, char** argv) {
    // split ends at the index of "--", or at argc when there is none; the command is everything
    // after it, empty when "--" is last or absent. For usb --boards 2 -- ls -l, split is 3 and the
    // command is {ls, -l}.
    int split = 1;
    while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
    std::vector<std::string> command(argv + std::min(split + 1, argc), argv + argc);

    std::string socket;
    std::vector<std::string> stalls;
    po::options_description options("kstx-sim usb options");
    options.add_options()("help,h", "show this help")(
        "socket,s", po::value<std::string>(&socket),
        "also serve the boards on this Unix socket (KSTX_SIM clients, kstx-sim ctl)")(
        "stall", po::value<std::vector<std::string>>(&stalls)->composing(),
        ("make the devices stall an FTDI vendor request, repeatable: " + vendor_request_names())
            .c_str());
    add_board_options(options);
    po::variables_map vm;
    // Only argv[0..split) is parsed, so the child's own options never reach Boost.
    po::store(po::command_line_parser(split, argv).options(options).run(), vm);
    po::notify(vm);
    if (vm.count("help")) {
        print_usage(options);
        return 0;
    }
    // Usage errors are raised before any board or socket is built.
    if (command.empty()) throw po::error("a command to run is required after '--'");
    std::vector<VendorRequest> stalled;
    for (const std::string& name : stalls) {
        const auto request = vendor_request_named(name);
        if (!request) throw po::error("unknown vendor request '" + name + "'");
        stalled.push_back(*request);
    }

    const BoardOptions boards = read_board_options(vm);
    Emulator emulator(boards.profiles, boards.seed, boards.time_scale, boards.cables);
    // With SIGPIPE ignored, a socket client that goes away shows up as a failed write instead of
    // ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<Server> server;
    if (!socket.empty()) {
        server.emplace(emulator, socket);
        server->start();
    }
    // The server is started before the bus and stopped only after the child exits, so socket
    // clients see the boards for the whole run.
    UsbBus bus(emulator, stalled);
    const int status = bus.run(command);
    if (server) server->stop();
    return status;
}

}  // namespace ksim
