/*
 * Sets the four 4-to-1 multiplexers of the 64:16 board from either four separate values (-g) or
 * one shared value (-a), refusing anything outside 0 to 3. options() binds -a straight into
 * all_value, using -1 to mean "not given". validateOptions() then decides which source wins.
 * execute_command() builds the board, sends the four values, logs the pixel each of the 16 ASIC
 * inputs now sees, and releases the board.
 */
#include "kestrelix/cmd/mux64_cmd.h"

#include <easylogging++.h>

#include <array>

namespace po = boost::program_options;

namespace {

// Which multiplexer serves each ASIC input, and the pixel names by 4 x input + mux value.
constexpr std::array<int, 16> input_mux = {2, 2, 3, 3, 2, 2, 3, 3, 0, 0, 1, 1, 0, 0, 1, 1};
// Indexed by 4 x input + the value of that input's multiplexer; e.g. input 9 is served by mux
// input_mux[9] = 0, so with mux[0] = 2 it reads pixels[38], "B4".
constexpr std::array<const char*, 64> pixels = {
    "A8", "C8", "C7", "C6", "B8", "D8", "D7", "D6", "G8", "E8", "E7", "E6", "H8", "F8", "F7", "F6",
    "A7", "A5", "B5", "C5", "B7", "A6", "B6", "D5", "H7", "H6", "G6", "F5", "G7", "H5", "G5", "E5",
    "A2", "A3", "B3", "C4", "B2", "A4", "B4", "D4", "H2", "H4", "G4", "F4", "G2", "H3", "G3", "E4",
    "B1", "D1", "D2", "D3", "A1", "C1", "C2", "C3", "H1", "F1", "F2", "F3", "G1", "E1", "E2", "E3",
};
constexpr std::array<const char*, 16> input_prefix = {
    " - IN[ 0] = ", " - IN[ 1] = ", " - IN[ 2] = ", " - IN[ 3] = ", " - IN[ 4] = ", " - IN[ 5] = ",
    " - IN[ 6] = ", " - IN[ 7] = ", " - IN[ 8] = ", " - IN[ 9] = ", " - IN[10] = ", " - IN[11] = ",
    " - IN[12] = ", " - IN[13] = ", " - IN[14] = ", " - IN[15] = ",
};
constexpr std::array<const char*, 4> mux_prefix = {
    " (MUX[0]=", " (MUX[1]=", " (MUX[2]=", " (MUX[3]="};
// One message for both a bad -g entry and a bad -a value, so either refusal reads the same.
const std::string wrong_values = "Wrong multiplexer values [0, 3]. Aborting...";

}  // namespace

po::options_description KestrelixMux64Cmd::options() {
    // Reset before parsing because po::value only writes the bound variable when -a is given; the
    // -1 left here is how later code tells "absent" from any real value.
    all_value = -1;
    po::options_description desc("Configure 64:16 SiPM multiplexer board", command_line_length,
                                 min_description_length);
    desc.add_options()(
        "groups,g", po::value<std::vector<unsigned int>>()->multitoken(),
        "Individually multiplexer configuration. Syntax: -g <mux0> <mux1> <mux2> <mux3>")(
        "all,a", po::value<int>(&all_value),
        "Configures all the multiplexers with the same value. Syntax: -a <muxN>");
    return desc;
}

void KestrelixMux64Cmd::validateOptions(po::variables_map& vm) {
    has_groups = vm.count("groups") != 0;
    if (has_groups) {
        groups = vm["groups"].as<std::vector<unsigned int>>();
        if (groups.size() != 4)
            throw std::string("Wrong number of arguments (should be 4) in '-g' option.");
        for (size_t i = 0; i < 4; ++i) {
            // Values 0 to 3 pass; the first bad entry is logged by position and stops validation.
            if (groups[i] <= 3) continue;
            LOG(ERROR) << "Mux value #" << i << " is incorrect.";
            throw wrong_values;
        }
    }
    // With both options, -g wins: execute_command never reads all_value when has_groups is set.
    if (has_groups && all_value >= 0)
        LOG(WARNING) << "Incompatible options ('-g', '-a'). '-a' option will be ignored...";
    // Any negative -a (for example -a -2) counts as absent here, so on its own it gets this
    // message rather than the range error.
    if (!has_groups && all_value < 0)
        throw std::string("Mux value not set. Select either '-g' or '-a' option to configure it.");
    // Checked even when -g wins, so "-g 0 1 2 3 -a 5" still aborts.
    if (all_value >= 4) {
        LOG(ERROR) << "Mux value " << all_value << " is incorrect.";
        throw wrong_values;
    }
}

void KestrelixMux64Cmd::execute_command() {
    kboard = std::make_unique<KestrelixBoard>(get_board());
    std::array<int, 4> mux;
    // Expands the choice into one array so the mapping loop below is the same for both options.
    for (size_t k = 0; k < 4; ++k) mux[k] = has_groups ? static_cast<int>(groups[k]) : all_value;
    kboard->set_mux4x_4to1(mux[0], mux[1], mux[2], mux[3]);
    LOG(INFO) << "Selected 64:16 mapping:";
    for (size_t i = 0; i < 16; ++i) {
        // m names the multiplexer serving input i, and mux[m] chooses which of that input's four
        // pixels is routed to it.
        const int m = input_mux[i];
        LOG(INFO) << input_prefix[i] << pixels[4 * i + static_cast<size_t>(mux[m])] << mux_prefix[m]
                  << mux[m] << ")";
    }
    kboard.reset();
}
