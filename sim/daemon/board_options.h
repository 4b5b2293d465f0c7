// The options that make the emulated boards, the same for the daemon and `kstx-sim usb`:
// --boards, --profile, --seed and --time-scale.
#pragma once

#include <boost/program_options.hpp>
#include <cstdint>
#include <vector>

#include "profile/profile.h"

namespace ksim {

struct BoardOptions {
    std::vector<BoardProfile> profiles;  // one per board
    uint64_t seed = 1;
    double time_scale = 1;
};

void add_board_options(boost::program_options::options_description& options);

// Throws boost::program_options::error on a value that is not one (a time scale that is not a
// number above 0) and std::runtime_error on a board count out of range or a profile that cannot
// be loaded.
BoardOptions read_board_options(const boost::program_options::variables_map& vm);

}  // namespace ksim
