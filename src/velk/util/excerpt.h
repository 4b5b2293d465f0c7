// User text quoted by an error message: a message about a huge line must stay readable and must
// not copy the line into the log file each time it is reported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// Messages quote at most this many characters of one piece of user text.
constexpr size_t excerpt_limit = 80;

// The text itself when it is short; else its first excerpt_limit characters (never cutting a
// UTF-8 sequence), "..." and its length, e.g. "abc... (10485760 bytes)".
std::string excerpt(std::string_view text);

// A message built by a library around user text, which it quotes between apostrophes: every
// stretch between two apostrophes (or before the first, after the last) is cut as by excerpt().
std::string with_excerpts(std::string_view message);

}  // namespace velk
