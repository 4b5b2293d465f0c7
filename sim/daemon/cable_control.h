// Control commands of the coincidence cables: what they connect and the truth of the boards'
// shared source, and pulling a cable out and putting it back.
#pragma once

#include <string>

#include "daemon/control_words.h"

namespace ksim {

// One line per cable: "<a>:<b> plugged|unplugged", the two serials, then "jitter-ps <a> <b>",
// "window-ns <a> <b>" and "rate <pulses per second>".
std::string cable_status(Emulator& e, const Words& w);
// Unplugs or plugs the cable the board is on.
std::string unplug_cable(Emulator& e, const Words& w);
std::string plug_cable(Emulator& e, const Words& w);

}  // namespace ksim
