// Control commands of the configuration side: the flash's contents and state, its faults, the
// FPGA's configuration and a power cycle.
#pragma once

#include <string>

#include "daemon/control_words.h"

namespace ksim {

constexpr char kFlashUsage[] = "<board> info | dump <file>";
constexpr char kFlashFaultUsage[] = "<board> page <address> | sector <n> | none";

// "info": "device <name>", "size <bytes>", "sectors <n>", "busy 0|1", "wel 0|1",
// "fault none|page <n>|sector <n>" (a page by its number). "dump <file>": the daemon writes
// the whole contents to the file; answers "wrote <bytes> bytes to <file>".
std::string flash(Emulator& e, const Words& w);
// The page holding the address fails to program, or the sector fails to erase, from now on.
std::string flash_fault(Emulator& e, const Words& w);
std::string power_cycle(Emulator& e, const Words& w);
// "state flash|direct|unconfigured", "config-done 0|1", then "profile <running profile's
// name>", or "reason <why it is unconfigured>".
std::string fpga(Emulator& e, const Words& w);

}  // namespace ksim
