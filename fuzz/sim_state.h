// What a host or a test can see of an emulated board, as text: the fuzz targets of kstx-sim
// compare it before and after to show that a board was not disturbed.
#pragma once

#include <string>

#include "board/board.h"

namespace fuzz {

std::string board_state(ksim::Board& board);

}  // namespace fuzz
