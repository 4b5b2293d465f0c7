// The message of an error of the options library, with each piece of the user's text (a value,
// an option name, a line of the arguments file) cut as by excerpt(): a huge line stays readable
// even when it holds apostrophes. The library builds the message by replacing each placeholder
// ("%value%", "%canonical_option%", "%invalid_line%", ...) with the user's text until none is
// left: a value that holds its own placeholder never ends (Boost 1.74). Here the user's text
// takes part in no replacement.
#pragma once

#include <boost/program_options/errors.hpp>
#include <string>

namespace velk {

std::string options_error_message(boost::program_options::error_with_option_name& error);

}  // namespace velk
