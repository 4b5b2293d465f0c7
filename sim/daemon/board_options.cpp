/*
 * Registers and reads the command-line options that make the emulated boards. add_board_options
 * declares them on a boost options description. read_board_options turns the parsed variables_map
 * into BoardOptions: it validates the time scale, checks the syntax of each cable and passes the
 * profile names and optional board count to assign_profiles. Whether a cable's boards exist is not
 * checked here.
 */
#include "daemon/board_options.h"

#include <optional>
#include <string>

#include "board/emulator.h"
#include "clock/emulated_clock.h"

namespace po = boost::program_options;

namespace ksim {

namespace {

// Joins the built-in names for the --profile help text, e.g. "a, b, c", with no separator before
// the first.
std::string builtin_list() {
    std::string names;
    for (const std::string& n : builtin_profile_names()) names += (names.empty() ? "" : ", ") + n;
    return names;
}

// "A:B", two board numbers counted from 1 (checked against the boards later).
CableSpec parse_cable(const std::string& text) {
    // Each part must be one to three digits, so stoi cannot overflow. A text with no colon is
    // refused even when it is all digits. "1:2:3" fails because its second part keeps a colon.
    // "0:5" passes here.
    const auto colon = text.find(':');
    auto number = [&](const std::string& part) {
        const bool digits = !part.empty() && part.size() <= 3 &&
                            part.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || colon == std::string::npos) {
            throw po::error("--cable must be two board numbers like 1:2, not '" + text + "'");
        }
        return std::stoi(part);
    };
    const std::string first = colon == std::string::npos ? text : text.substr(0, colon);
    const std::string second = colon == std::string::npos ? "" : text.substr(colon + 1);
    return {number(first), number(second)};
}

}  // namespace

void add_board_options(po::options_description& options) {
    // The vector options marked composing accept repeats, and each occurrence adds one element.
    // --time-scale stays a string so read_board_options can refuse a bad value with its own
    // message.
    options.add_options()("boards,n", po::value<int>(),
                          "number of boards (default: one per --profile, or 1)")(
        "profile,p", po::value<std::vector<std::string>>()->composing(),
        ("board profile, repeatable (board i takes the i-th, the last repeats): a built-in name (" +
         builtin_list() + ") or a profile file")
            .c_str())("seed", po::value<uint64_t>()->default_value(1),
                      "seed of the physics models, for repeatable runs")(
        "time-scale", po::value<std::string>()->default_value("1")->value_name("F"),
        "emulated time runs F times as fast as real time (F > 0): measurements, count windows "
        "and DAQ frames come F times sooner; the USB link keeps its own rate")(
        "cable", po::value<std::vector<std::string>>()->composing()->value_name("A:B"),
        "a coincidence (CRT) cable between boards A and B, counted from 1 (1 is KX0001), both "
        "with a TDC, each on at most one cable; repeatable. It carries each board's CLK_MON to "
        "the other's external clock input and every DAQ start's coarse-reset pulse to both, and "
        "the boards share a pulse source (profile keys coincidence_*)");
}

BoardOptions read_board_options(const po::variables_map& vm) {
    BoardOptions b;
    // Always present, because the option defaults to "1".
    const std::string& scale_text = vm["time-scale"].as<std::string>();
    const auto scale = parse_time_scale(scale_text);
    if (!scale) throw po::error("--time-scale must be a number above 0, not '" + scale_text + "'");
    b.time_scale = *scale;
    b.seed = vm["seed"].as<uint64_t>();
    // Absent options are read as this empty list, because as<T>() on a value that was never given
    // would throw.
    const std::vector<std::string> none;
    for (const std::string& c :
         vm.count("cable") ? vm["cable"].as<std::vector<std::string>>() : none) {
        b.cables.push_back(parse_cable(c));
    }
    // Gets the profiles given, possibly none, and nullopt when --boards is absent, so
    // assign_profiles chooses the count; its load and range failures reach the caller as
    // runtime_error.
    b.profiles = assign_profiles(
        vm.count("profile") ? vm["profile"].as<std::vector<std::string>>() : none,
        vm.count("boards") ? std::optional<int>(vm["boards"].as<int>()) : std::nullopt);
    return b;
}

}  // namespace ksim
