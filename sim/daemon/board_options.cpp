#include "daemon/board_options.h"

#include <optional>
#include <string>

#include "board/emulator.h"
#include "clock/emulated_clock.h"

namespace po = boost::program_options;

namespace ksim {

namespace {

std::string builtin_list() {
    std::string names;
    for (const std::string& n : builtin_profile_names()) names += (names.empty() ? "" : ", ") + n;
    return names;
}

}  // namespace

void add_board_options(po::options_description& options) {
    options.add_options()("boards,n", po::value<int>(),
                          "number of boards (default: one per --profile, or 1)")(
        "profile,p", po::value<std::vector<std::string>>()->composing(),
        ("board profile, repeatable (board i takes the i-th, the last repeats): a built-in name (" +
         builtin_list() + ") or a profile file")
            .c_str())("seed", po::value<uint64_t>()->default_value(1),
                      "seed of the physics models, for repeatable runs")(
        "time-scale", po::value<std::string>()->default_value("1")->value_name("F"),
        "emulated time runs F times as fast as real time (F > 0): measurements, count windows "
        "and DAQ frames come F times sooner; the USB link keeps its own rate");
}

BoardOptions read_board_options(const po::variables_map& vm) {
    BoardOptions b;
    const std::string& scale_text = vm["time-scale"].as<std::string>();
    const auto scale = parse_time_scale(scale_text);
    if (!scale) throw po::error("--time-scale must be a number above 0, not '" + scale_text + "'");
    b.time_scale = *scale;
    b.seed = vm["seed"].as<uint64_t>();
    const std::vector<std::string> none;
    b.profiles = assign_profiles(
        vm.count("profile") ? vm["profile"].as<std::vector<std::string>>() : none,
        vm.count("boards") ? std::optional<int>(vm["boards"].as<int>()) : std::nullopt);
    return b;
}

}  // namespace ksim
