// The message of an error of the options library. The library builds it by replacing each
// placeholder ("%value%", "%canonical_option%", ...) with the user's text until none is left:
// a value that holds its own placeholder never ends (Boost 1.74). Here the user's text takes
// part in no replacement.
#pragma once

#include <boost/program_options/errors.hpp>
#include <string>

namespace ksim {

std::string options_error_message(boost::program_options::error_with_option_name& error);

}  // namespace ksim
