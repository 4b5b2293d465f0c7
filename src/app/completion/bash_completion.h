// The bash completion script of kstx: the script's fixed part, a template, with the command
// table written in place of its marker line.
#pragma once

#include <string>
#include <vector>

#include "app/completion/completion_table.h"

// The line of the template that the table replaces.
inline constexpr const char* completion_table_marker = "@KSTX_COMPLETION_TABLE@";

// Throws std::runtime_error when the template has no marker line, or a command or option name
// is not a plain word the script could hold unquoted.
std::string bash_completion_script(const std::string& script_template,
                                   const std::vector<CompletionCommand>& table);
