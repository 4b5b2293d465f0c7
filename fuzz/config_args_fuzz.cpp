// The options of `kstx config` as the command line and the arguments file (-C FILE) give them.
// Input: command-line words, each ended by a NUL, then a second NUL and the arguments file; an
// input without two NULs in a row is an arguments file alone. Whatever they hold, the options
// are refused with a message or accepted; accepted ones are in the ranges the configuration
// steps narrow them to.
#include <boost/program_options.hpp>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kestrelix/cmd/config_cmd.h"
#include "kestrelix/cmd/config_options.h"
#include "velk/frame/options_error.h"
#include "velk/util/excerpt.h"

namespace po = boost::program_options;

namespace {

void check_accepted(const ConfigValues& values) {
    using namespace config_option;
    for (const ConfigOption& option : config_options()) {
        const std::string name = option.name;
        if (const auto* n = std::get_if<Number>(&option.kind)) {
            const int64_t v = values.*n->field;
            const bool unset =
                n->initial == ConfigValues::not_given && v == ConfigValues::not_given;
            fuzz::check(unset || (v >= 0 && v <= n->maximum),
                        "--" + name + " accepted out of range");
        } else if (const auto* c = std::get_if<Channels>(&option.kind)) {
            const std::vector<int64_t>& pairs = values.*c->field;
            fuzz::check(pairs.size() % 2 == 0, "--" + name + " accepted an odd list");
            for (size_t i = 0; i + 1 < pairs.size(); i += 2)
                fuzz::check(pairs[i] >= 0 && pairs[i] <= 15 && pairs[i + 1] >= 0 &&
                                pairs[i + 1] <= c->maximum,
                            "--" + name + " accepted a pair out of range");
        } else if (const auto* s = std::get_if<Shape>(&option.kind)) {
            fuzz::check(values.*s->given == !(values.*s->field).empty(),
                        "--" + name + " given flag disagrees with its list");
            fuzz::check(
                values.*s->first <= s->first_maximum && values.*s->second <= s->second_maximum,
                "--" + name + " derived values out of range");
        } else if (const auto* r = std::get_if<Real>(&option.kind)) {
            const TypedReal& t = values.*r->field;
            fuzz::check(
                t.text.empty() || (std::isfinite(t.value) && t.value >= 0 && t.value <= r->maximum),
                "--" + name + " accepted out of range");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    std::vector<std::string> words{"config"};
    if (const size_t end = input.find(std::string_view("\0\0", 2)); end != input.npos) {
        for (size_t at = 0; at <= end;) {
            const size_t nul = input.find('\0', at);
            words.emplace_back(input.substr(at, nul - at));
            at = nul + 1;
        }
        input.remove_prefix(end + 2);
    }
    const fuzz::MemoryFile file(input);
    words.push_back("--args_file=" + file.path());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());

    KestrelixConfigCmd command;
    ConfigValues values;
    po::options_description all = command.generic_options();
    po::options_description config_group;
    declare_config_options(config_group, values);
    all.add(config_group);
    try {
        command.parse_arguments(static_cast<int>(argv.size()), argv.data(), all);
        check_config_options(values);
    } catch (po::error_with_option_name& e) {
        // What the command prints: the library's message with the user's text cut short.
        const std::string message = velk::options_error_message(e);
        fuzz::check(message.size() < 600, "an unreadable refusal: " + message.substr(0, 600));
        return 0;
    } catch (const std::logic_error& e) {
        const std::string message = velk::with_excerpts(e.what());
        fuzz::check(message.size() < 600, "an unreadable refusal: " + message.substr(0, 600));
        return 0;
    } catch (const std::string& message) {
        fuzz::check(message.size() < 600, "an unreadable refusal: " + message.substr(0, 600));
        return 0;
    }
    check_accepted(values);
    return 0;
}
