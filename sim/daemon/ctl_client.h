// `kstx-sim ctl`: sends one control command to a running daemon.
#pragma once

#include <string>

namespace ksim {

struct CtlResult {
    bool ok;
    std::string text;
};

// Throws std::runtime_error when the daemon cannot be reached or answers garbage.
CtlResult send_control(const std::string& socket_path, const std::string& command);

}  // namespace ksim
