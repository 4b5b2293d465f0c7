// The options that make the emulated boards, the same for the daemon and `kstx-sim usb`:
// --boards, --profile, --seed, --time-scale and --cable.
#pragma once

#include <boost/program_options.hpp>
#include <cstdint>
#include <vector>

#include "board/emulator.h"
#include "profile/profile.h"

namespace ksim {

struct BoardOptions {
    std::vector<BoardProfile> profiles;  // one per board
    uint64_t seed = 1;
    double time_scale = 1;
    std::vector<CableSpec> cables;  // checked against the boards when the emulator makes them
};

void add_board_options(boost::program_options::options_description& options);

// Throws boost::program_options::error on a value that is not one (a time scale that is not a
// number above 0, a cable that is not two board numbers) and std::runtime_error on a board count
// out of range or a profile that cannot be loaded.
BoardOptions read_board_options(const boost::program_options::variables_map& vm);

}  // namespace ksim
