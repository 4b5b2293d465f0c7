// Hands out a VelkBoard on a board of the process-wide BoardFactory. The USB layer cannot
// build VelkBoard itself, since it sits below this one. The caller owns the result.
#pragma once

#include <string>

class VelkBoard;

// The board whose serial equals serial, or the only board when serial is empty, quiet and
// ready for requests.
VelkBoard* select_board(const std::string& serial);
// The board at index in discovery order, opened but not yet spoken to.
VelkBoard* get_board_at(int index);
