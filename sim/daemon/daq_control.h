// Control commands of the emulated DAQ stream: its statistics, its rates and its faults.
#pragma once

#include <string>
#include <vector>

#include "board/emulator.h"
#include "daemon/control.h"

namespace ksim {

constexpr char kDaqStreamUsage[] =
    "<board> stats | rate <frames/s, 0 = link speed> | link-rate <bytes/s, 0 = uncapped> | "
    "flip <every n checkpoints> | drop <every n bytes> | skip-checkpoint <every n> | silent on|off";

// args: the board, the sub-command and its value.
ControlAnswer daq_stream_control(Emulator& emulator, const std::vector<std::string>& args);

}  // namespace ksim
