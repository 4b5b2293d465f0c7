#include "velk/frame/options_error.h"

#include <algorithm>
#include <map>

#include "velk/util/excerpt.h"

namespace po = boost::program_options;

namespace velk {

namespace {

// The library keeps the user's text in a protected member; a derived class may name it.
struct Substitutions : po::error_with_option_name {
    static std::map<std::string, std::string>& of(po::error_with_option_name& error) {
        return error.*(&Substitutions::m_substitutions);
    }
};

// Stands for '%' in the user's text while the library builds the message: no placeholder of
// its template holds it.
constexpr char stand_in = '\x01';

}  // namespace

std::string options_error_message(po::error_with_option_name& error) {
    for (auto& [name, text] : Substitutions::of(error)) {
        text = excerpt(text);
        std::replace(text.begin(), text.end(), '%', stand_in);
    }
    std::string message = error.what();
    std::replace(message.begin(), message.end(), stand_in, '%');
    return message;
}

}  // namespace velk
