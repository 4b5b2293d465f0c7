// Base of every command: generic options, the arguments file, the logging set-up, and the
// hand-over to the command's own validation and execution.
#pragma once

#include <boost/program_options.hpp>
#include <memory>
#include <string>

#include "velk/core/velk_board.h"
#include "velk/frame/run_record.h"

class ActionCmd {
  public:
    virtual ~ActionCmd();
    virtual std::string name() = 0;
    virtual std::string description() = 0;
    // Switches the FTDI clock off after a successful run unless the command kept it.
    virtual void finish();
    virtual boost::program_options::options_description options();
    virtual void validateOptions(boost::program_options::variables_map& vm);
    virtual void execute_command();
    // Whether the command, as its options stand, writes its data to standard output: the
    // console log then goes to standard error. Asked once the options are parsed, before
    // validateOptions.
    virtual bool writes_data_to_standard_output() { return false; }

    // The generic options, bound to this command's fields.
    boost::program_options::options_description generic_options();
    // Everything the command line of this command accepts: the generic options, then the
    // command's own. Bound to this command's fields.
    boost::program_options::options_description command_line_options();
    // Stores the command line, then the arguments file it names, into one map and notifies
    // the fields bound in `all`. Throws the library's std::logic_error for a faulty option or
    // value (a line of the arguments file included), and the std::string message of an
    // arguments file that cannot be read.
    boost::program_options::variables_map parse_arguments(
        int argc, char** argv, const boost::program_options::options_description& all);
    // The generic and the command's options from the command line and the arguments file; a
    // faulty one ends the process with status 1, as --help does after printing them.
    boost::program_options::variables_map parseCLI(int argc, char** argv);
    void parse_and_run(int argc, char** argv);
    VelkBoard* get_board();
    void set_keep_ftdi_clock() { keep_ftdi_clock = true; }
    // The record of this run; the command asks for it (keep_beside) when it writes data, and
    // the board is described in it once selected.
    RunRecord run_record;

  protected:
    // Option groups of the commands share these layout widths.
    static constexpr unsigned generic_line_length = 80;
    static constexpr unsigned command_line_length = 140;
    static constexpr unsigned min_description_length = 40;

    std::string board_id;
    std::string loglevel = "info";
    std::string logformat;
    std::string args_file;
    bool keep_ftdi_clock = false;
    // The board obtained by get_board(); it lives as long as the command.
    std::unique_ptr<VelkBoard> board;
};
