/*
 * Runs a command in a fixed order. parse_and_run calls parseCLI, which builds the generic and
 * command options bound to this object's fields and parses the command line, then any arguments
 * file, into them. It then configures logging and calls validateOptions and execute_command.
 * get_board selects the board the command works on and keeps it for finish, which switches its
 * FTDI clock off unless the command asked to keep it.
 */
#include "velk/frame/action_cmd.h"

#include <easylogging++.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "velk/core/board_selection.h"
#include "velk/core/velk_board.h"
#include "velk/frame/logging_setup.h"
#include "velk/frame/options_error.h"
#include "velk/util/excerpt.h"
#include "velk/util/text_file.h"

namespace po = boost::program_options;

namespace {

// The text of the arguments file; only a regular file is read, and never with a wait.
std::string arguments_file_text(const std::string& path) {
    const velk::TextFile file = velk::read_text_file(path);
    // Each unreadable case gets its own message: a directory, something other than a regular file,
    // or any other failure to read.
    if (file.status == velk::TextFile::directory)
        throw "Cannot open config file: " + path + " is a directory";
    if (file.status == velk::TextFile::not_regular)
        throw "Cannot open config file: " + path + " is not a regular file";
    if (file.status != velk::TextFile::read) throw "Cannot open config file: " + path;
    return file.text;
}

}  // namespace

ActionCmd::~ActionCmd() = default;

void ActionCmd::finish() {
    // board is null when no board was ever selected, and then there is nothing to switch off.
    if (board != nullptr && !keep_ftdi_clock) board->enable_ftdi_clk(false);
}

po::options_description ActionCmd::options() {
    // Commands without options of their own keep this empty group.
    return po::options_description(generic_line_length, min_description_length);
}

void ActionCmd::validateOptions(po::variables_map&) {}

void ActionCmd::execute_command() {}

po::options_description ActionCmd::generic_options() {
    po::options_description generic("Generic options", generic_line_length, min_description_length);
    // clang-format off
    generic.add_options()
        ("help,h", "Show this message")
        ("board,b", po::value<std::string>(&board_id), "Which board to use")
        ("loglevel,l", po::value<std::string>(&loglevel),
         "Log level (trace,debug,verbose,info,warning,error,fatal,disable)")
        ("logformat,F", po::value<std::string>(&logformat),
         "Log format ('-' to disable any header)")
        ("args_file,C", po::value<std::string>(&args_file),
         "File containing the arguments to parse. Same format as the command line flags.");
    // clang-format on
    return generic;
}

po::options_description ActionCmd::command_line_options() {
    po::options_description all(generic_line_length, min_description_length);
    all.add(generic_options()).add(options());
    return all;
}

po::variables_map ActionCmd::parse_arguments(int argc, char** argv,
                                             const po::options_description& all) {
    po::variables_map vm;
    // No positional arguments are declared, so a stray word is an error, not ignored.
    po::store(po::command_line_parser(argc, argv)
                  .options(all)
                  .positional(po::positional_options_description())
                  .run(),
              vm);
    po::notify(vm);
    // args_file was filled by the notify above, so the file can only be named on the command line.
    if (!args_file.empty()) {
        std::istringstream stream(arguments_file_text(args_file));
        // store keeps values already in the map, so an option given on the command line wins over
        // the same option in the file.
        po::store(po::parse_config_file(stream, all), vm);
        po::notify(vm);
    }
    return vm;
}

po::variables_map ActionCmd::parseCLI(int argc, char** argv) {
    const po::options_description all = command_line_options();
    po::variables_map vm;
    try {
        vm = parse_arguments(argc, argv, all);
    } catch (po::error_with_option_name& e) {
        LOG(FATAL) << "Error processing arguments: " << velk::options_error_message(e);
        std::exit(1);
    } catch (const std::logic_error& e) {
        // Quoted user text, if any, stands between apostrophes.
        LOG(FATAL) << "Error processing arguments: " << velk::with_excerpts(e.what());
        std::exit(1);
    }
    // Help is answered only after parsing, so a faulty option given with --help still ends with
    // the error.
    if (vm.count("help")) {
        std::cout << all << std::endl;
        std::exit(1);
    }
    return vm;
}

void ActionCmd::parse_and_run(int argc, char** argv) {
    po::variables_map vm = parseCLI(argc, argv);
    // A command that sends data to standard output gets its console log on standard error, so the
    // two never mix.
    velk::configure_logging(loglevel, logformat,
                            writes_data_to_standard_output() ? velk::LogConsole::standard_error
                                                             : velk::LogConsole::standard_output);
    validateOptions(vm);
    execute_command();
}

VelkBoard* ActionCmd::get_board() {
    // A second call replaces, and destroys, the board selected before.
    board.reset(select_board(board_id));
    if (run_record.wanted()) run_record.describe_board(*board);
    return board.get();
}
