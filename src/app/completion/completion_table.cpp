/*
 * Reads the command table by building a reactor twice, once with KSTX_DEVEL unset and once with it
 * set, and records each registered command with its command-line options. The second pass adds
 * only the names the first pass lacked, and those carry the development flag. The variable's
 * earlier state is restored afterwards. completion_options turns a Boost.Program_options
 * description into option words and whether a value follows.
 */
#include "app/completion/completion_table.h"

#include <cstdlib>
#include <optional>

#include "app/command_table.h"
#include "velk/frame/velk_reactor.h"

namespace po = boost::program_options;

namespace {

const char* const devel_variable = "KSTX_DEVEL";

// The commands the table registers with KSTX_DEVEL present or absent.
std::vector<CompletionCommand> registered_commands(int argc, char** argv, bool devel) {
    if (devel) {
        setenv(devel_variable, "1", 1);
    } else {
        unsetenv(devel_variable);
    }
    std::vector<CompletionCommand> commands;
    VelkReactor reactor(argc, argv, register_kstx_commands);
    reactor.visit_commands([&](ActionCmd& cmd) {
        // devel is the pass's flag, so every command of the second pass is marked development;
        // completion_table keeps only those the first pass did not list.
        commands.push_back({cmd.name(), devel, completion_options(cmd.command_line_options())});
    });
    return commands;
}

bool listed(const std::vector<CompletionCommand>& commands, const std::string& name) {
    for (const CompletionCommand& command : commands)
        if (command.name == name) return true;
    return false;
}

}  // namespace

// An option with neither a long name nor a one-letter short form is left out.
std::vector<CompletionOption> completion_options(const po::options_description& options) {
    std::vector<CompletionOption> result;
    for (const auto& option : options.options()) {
        CompletionOption entry;
        if (!option->long_name().empty()) entry.words.push_back("--" + option->long_name());
        // Names the short form, if any, as "-x"; an option without one gets its long name back.
        const std::string short_name =
            option->canonical_display_name(po::command_line_style::allow_dash_for_short);
        // With a short name the display name is "-x", two characters. Anything else is the long
        // name, which has already been added.
        if (short_name.size() == 2 && short_name[0] == '-') entry.words.push_back(short_name);
        entry.takes_value = option->semantic()->min_tokens() > 0;
        if (!entry.words.empty()) result.push_back(entry);
    }
    return result;
}

std::vector<CompletionCommand> completion_table(int argc, char** argv) {
    // The value is kept as well as the presence, so a variable set to an empty string is restored
    // as set rather than removed.
    const char* found = std::getenv(devel_variable);
    const std::optional<std::string> saved =
        found == nullptr ? std::nullopt : std::optional<std::string>(found);
    std::vector<CompletionCommand> table = registered_commands(argc, argv, false);
    for (CompletionCommand& command : registered_commands(argc, argv, true)) {
        // The result keeps the first pass's order, followed by the new names in the second pass's
        // order.
        if (!listed(table, command.name)) table.push_back(std::move(command));
    }
    if (saved) {
        setenv(devel_variable, saved->c_str(), 1);
    } else {
        unsetenv(devel_variable);
    }
    return table;
}
