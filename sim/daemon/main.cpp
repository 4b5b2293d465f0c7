// kstx-sim: the board emulator daemon, and `kstx-sim ctl` to talk to a running one.
#include <boost/program_options.hpp>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "board/emulator.h"
#include "daemon/board_options.h"
#include "daemon/ctl_client.h"
#include "daemon/options_error.h"
#include "daemon/server.h"
#include "daemon/usb_bus_command.h"
#include "profile/firmware_image.h"
#include "profile/profile.h"

namespace po = boost::program_options;

namespace {

// Every positional word is joined with single spaces into one command, so a word that held spaces
// reaches the daemon the same as several words.
int run_ctl(int argc, char** argv) {
    std::string socket;
    std::vector<std::string> words;
    po::options_description options("kstx-sim ctl options");
    options.add_options()("help,h", "show this help")(
        "socket,s", po::value<std::string>(&socket)->required(), "socket of the running daemon")(
        "words", po::value<std::vector<std::string>>(&words), "the control command");
    po::positional_options_description positional;
    positional.add("words", -1);
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(),
              vm);
    // help is checked before notify, so --help works without the required --socket.
    if (vm.count("help")) {
        std::cout << "Usage: kstx-sim ctl --socket PATH COMMAND [ARGS...]\n"
                  << "Sends one control command; 'help' lists the commands.\n";
        return 0;
    }
    po::notify(vm);
    if (words.empty()) throw po::error("a control command is required (try 'help')");
    std::string command;
    for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
    const ksim::CtlResult result = ksim::send_control(socket, command);
    // A refused command prints its answer on stderr and exits 1; an empty answer prints nothing.
    std::ostream& out = result.ok ? std::cout : std::cerr;
    if (!result.text.empty()) out << result.text << '\n';
    return result.ok ? 0 : 1;
}

// Builds the firmware image from a built-in profile name or a profile file and writes it; the
// stream is checked after close, so a failed open or write throws.
int run_firmware_image(int argc, char** argv) {
    std::string profile;
    std::string output;
    po::options_description options("kstx-sim firmware-image options");
    options.add_options()("help,h", "show this help")(
        "profile,p", po::value<std::string>(&profile)->required(),
        "built-in profile name or profile file the firmware runs as")(
        "output,o", po::value<std::string>(&output)->required(),
        "image file to write (.rbf or .rpd: the same bytes)");
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, options), vm);
    if (vm.count("help")) {
        std::cout << "Usage: kstx-sim firmware-image --profile NAME|FILE -o OUT\n"
                  << "Writes the firmware image of a profile, " << ksim::kImageBytes
                  << " bytes, for kstx upload_firmware.\n\n"
                  << options << '\n';
        return 0;
    }
    po::notify(vm);
    const std::vector<uint8_t> image = ksim::make_firmware_image(ksim::resolve_profile(profile));
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + output);
    std::cout << "wrote " << image.size() << " bytes to " << output << '\n';
    return 0;
}

// Runs the emulator until SIGINT or SIGTERM. Here notify runs before the help check, so a bad
// option value fails even with --help. --socket is not marked required but is checked by hand
// after help, so that --help alone still works.
int run_daemon(int argc, char** argv) {
    std::string socket;
    uint64_t link_rate = 0;
    po::options_description options("kstx-sim options");
    options.add_options()("help,h", "show this help")("socket,s", po::value<std::string>(&socket),
                                                      "Unix socket to listen on (created 0600)")(
        "link-rate",
        po::value<uint64_t>(&link_rate)->default_value(ksim::DaqStream::kFt2232hLinkRate),
        "bytes per second the DAQ stream may use on the USB link (0: uncapped)");
    ksim::add_board_options(options);
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
    if (vm.count("help")) {
        std::cout
            << "Usage: kstx-sim --socket PATH [--boards N] [--seed S] [--time-scale F]\n"
            << "                [--profile NAME|FILE]... [--cable A:B]...\n"
            << "       kstx-sim ctl --socket PATH COMMAND [ARGS...]\n"
            << "       kstx-sim firmware-image --profile NAME|FILE -o OUT\n"
            << "       kstx-sim usb [OPTIONS] -- COMMAND [ARGS...]  (see kstx-sim usb --help)\n"
            << "Emulates test boards on USB for kstx (run kstx with KSTX_SIM=PATH).\n"
            << "Runs until SIGINT or SIGTERM.\n\n"
            << options << '\n'
            << ksim::profile_file_help();
        return 0;
    }
    if (socket.empty()) throw po::error("the option '--socket' is required");

    const ksim::BoardOptions boards = ksim::read_board_options(vm);
    ksim::DaqStream::set_default_link_rate(link_rate);
    ksim::Emulator emulator(boards.profiles, boards.seed, boards.time_scale, boards.cables);

    // Signals are taken by sigwait below, never by a serving thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before Server::start creates any thread, because new threads inherit this mask;
    // otherwise a serving thread could take the signal, and its default action would end the
    // process without stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Ignored so that a write to a client that has gone returns an error instead of killing the
    // daemon.
    std::signal(SIGPIPE, SIG_IGN);

    ksim::Server server(emulator, socket);
    server.start();
    const size_t n = emulator.boards().size();
    std::cout << "kstx-sim listening on " << socket << " (" << n
              << (n == 1 ? " board)" : " boards)") << std::endl;
    int signal = 0;
    // Waits here until one of the two signals arrives; which one it was is not used.
    sigwait(&stop_signals, &signal);
    server.stop();
    return 0;
}

}  // namespace

// Only the first word selects a subcommand; anything else, including no arguments at all, runs the
// daemon with the full argv.
int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::strcmp(argv[1], "ctl") == 0) return run_ctl(argc - 1, argv + 1);
        if (argc > 1 && std::strcmp(argv[1], "firmware-image") == 0) {
            return run_firmware_image(argc - 1, argv + 1);
        }
        if (argc > 1 && std::strcmp(argv[1], "usb") == 0) {
            return ksim::run_usb_command(argc - 1, argv + 1);
        }
        return run_daemon(argc, argv);
    } catch (po::error_with_option_name& e) {
        std::cerr << "kstx-sim: " << ksim::options_error_message(e) << " (see --help)\n";
    } catch (const po::error& e) {
        std::cerr << "kstx-sim: " << e.what() << " (see --help)\n";
    } catch (const std::exception& e) {
        std::cerr << "kstx-sim: " << e.what() << '\n';
    }
    return 1;
}
