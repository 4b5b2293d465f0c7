/*
 * Turns a command table into bash code and splices that code into a script template.
 * bash_completion_script copies the template line by line and writes the table at each marker
 * line. The table is two shell functions: _kstx_commands prints the command names, and
 * _kstx_command_options sets the shell variables switches and values for one command. Every name
 * passes check_plain_word before it is written, so the script can hold it unquoted, and word_list
 * wraps long lists. Development commands are guarded by calls to _kstx_devel, which this code
 * never defines, so that function comes from the template.
 */
#include "app/completion/bash_completion.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace {

// Words, single-quoted values and case patterns of the script hold these names as they are.
void check_plain_word(const std::string& word) {
    // Only ASCII letters, digits, underscore and hyphen pass, and an empty word is refused, so no
    // quote, space or shell metacharacter reaches the script.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    if (!plain) throw std::runtime_error("not a plain word for the completion script: " + word);
}

// A list of words, wrapped to stay readable: inside quotes a line break is a word break, in a
// command the lines end with a backslash.
enum class Wrap { in_quotes, in_command };

// Joins words with single spaces and starts a new indented line when the next word would pass
// column 100. line counts the current line's columns and starts at the indent's width. A word
// longer than the limit still gets a line of its own and is never split. Example: with an 8-space
// indent and line at 98, a 3-letter word gives 98+1+3=102>100, so it goes on a new line and line
// becomes 8+3=11. An empty list gives an empty string.
std::string word_list(const std::vector<std::string>& words, const std::string& indent, Wrap wrap) {
    constexpr size_t line_length = 100;
    std::string text;
    size_t line = indent.size();
    for (const std::string& word : words) {
        check_plain_word(word);
        // The first word never breaks, because text is still empty.
        if (!text.empty() && line + 1 + word.size() > line_length) {
            // In a command, the backslash keeps printf's argument list going onto the next line.
            // Inside single quotes a backslash would stay literal, and the newline alone already
            // separates words.
            text += (wrap == Wrap::in_command ? " \\\n" : "\n") + indent;
            line = indent.size();
        } else if (!text.empty()) {
            text += " ";
            ++line;
        }
        text += word;
        line += word.size();
    }
    return text;
}

// Splits the table by its development flag, keeping each group's order, and prints the plain group
// first. If _kstx_devel fails, the function returns 0 after the plain names only.
void write_command_names(std::ostream& out, const std::vector<CompletionCommand>& table) {
    std::vector<std::string> plain;
    std::vector<std::string> development;
    for (const CompletionCommand& command : table)
        (command.development ? development : plain).push_back(command.name);
    out << "# The commands, in listing order.\n"
        << "_kstx_commands() {\n"
        << "    printf '%s\\n' " << word_list(plain, "        ", Wrap::in_command) << "\n";
    // With no development commands the guard line is left out entirely.
    if (!development.empty()) {
        out << "    _kstx_devel || return 0\n"
            << "    printf '%s\\n' " << word_list(development, "        ", Wrap::in_command)
            << "\n";
    }
    out << "}\n";
}

// Writes one case branch per command. Every word of an option, long and short form alike, goes to
// values if the option takes a value and to switches otherwise.
void write_command_options(std::ostream& out, const std::vector<CompletionCommand>& table) {
    out << "# Sets switches and values (the options that take a value) to the options of command\n"
        << "# $1; fails for a word that is not a command.\n"
        << "_kstx_command_options() {\n"
        << "    case $1 in\n";
    for (const CompletionCommand& command : table) {
        check_plain_word(command.name);
        std::vector<std::string> switches;
        std::vector<std::string> values;
        for (const CompletionOption& option : command.options) {
            std::vector<std::string>& list = option.takes_value ? values : switches;
            list.insert(list.end(), option.words.begin(), option.words.end());
        }
        out << "    " << command.name << ")\n";
        // A development command then fails like a word that is not a command unless _kstx_devel
        // succeeds.
        if (command.development) out << "        _kstx_devel || return 1\n";
        out << "        switches='" << word_list(switches, "            ", Wrap::in_quotes) << "'\n"
            << "        values='" << word_list(values, "            ", Wrap::in_quotes) << "'\n"
            << "        ;;\n";
    }
    out << "    *) return 1 ;;\n"
        << "    esac\n"
        << "}\n";
}

}  // namespace

// Each copied line gets its own newline, so the output ends with one even when the template does
// not. Every marker line is replaced, so two markers write the table twice.
std::string bash_completion_script(const std::string& script_template,
                                   const std::vector<CompletionCommand>& table) {
    std::istringstream lines(script_template);
    std::ostringstream out;
    bool replaced = false;
    for (std::string line; std::getline(lines, line);) {
        if (line != completion_table_marker) {
            out << line << "\n";
            continue;
        }
        write_command_names(out, table);
        out << "\n";
        write_command_options(out, table);
        replaced = true;
    }
    if (!replaced)
        throw std::runtime_error(std::string("the template has no line ") +
                                 completion_table_marker);
    return out.str();
}
