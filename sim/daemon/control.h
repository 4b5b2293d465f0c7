// The emulator's control interface: text commands that let tests and people look at the
// emulated hardware and put faults on it. Numbers in answers are decimal; numbers in commands
// are decimal or 0x-hex; a board is named by its index or its serial.
#pragma once

#include <string>

#include "board/emulator.h"

namespace ksim {

struct ControlAnswer {
    bool ok;
    std::string text;  // lines separated by '\n', no trailing newline
};

ControlAnswer run_control(Emulator& emulator, const std::string& command);

}  // namespace ksim
