// Control commands of the emulated discriminators: the truth a test compares the host's scans
// with, and the dead-channel fault.
#pragma once

#include <string>

#include "daemon/control_words.h"

namespace ksim {

constexpr char kDiscriminatorsUsage[] = "<board> [<time coarse> <trigger coarse>]";

// The baselines and noise of every discriminator, the SiPMs and the dead channels, at the
// board's coarse settings or at the ones given (0-63; the board keeps its own).
std::string discriminators(Emulator& e, const Words& w);
// "<board> <channel> on|off": the channel dead or alive again.
std::string dead_channel(Emulator& e, const Words& w);

}  // namespace ksim
