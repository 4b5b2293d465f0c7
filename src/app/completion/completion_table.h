// What the bash completion of kstx offers, read from the command table: each command with the
// options its command line accepts.
#pragma once

#include <boost/program_options.hpp>
#include <string>
#include <vector>

struct CompletionOption {
    std::vector<std::string> words;  // the long form first, e.g. "--board", "-b"
    bool takes_value = false;        // false also for a switch whose value may be left out
};

struct CompletionCommand {
    std::string name;
    bool development = false;  // registered only when KSTX_DEVEL is in the environment
    std::vector<CompletionOption> options;
};

std::vector<CompletionOption> completion_options(
    const boost::program_options::options_description& options);

// The commands in listing order, the development ones last. argv is handed to the command
// table as a run of kstx would; KSTX_DEVEL is left as it was found.
std::vector<CompletionCommand> completion_table(int argc, char** argv);
