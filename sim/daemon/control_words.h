// What the control commands share: the refusal whose text is the answer, the words of a
// command, and how they read numbers and boards.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "board/emulator.h"

namespace ksim {

struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Words = std::vector<std::string>;

// A decimal or 0x-hex number up to max; `what` names it in the refusal.
uint64_t control_number(const std::string& text, uint64_t max, const char* what);
// True for the word `yes`, false for `no`; any other word is refused.
bool control_choice(const std::string& word, const char* yes, const char* no);
// A board by index or serial.
Board& control_board(Emulator& emulator, const std::string& name);

}  // namespace ksim
