/*
 * Creates a VelkBoard from the factory's FTDI board; the caller then owns it.
 */
#include "velk/core/board_selection.h"

#include <memory>

#include "velk/core/velk_board.h"
#include "velk/usb/board_factory.h"

VelkBoard* select_board(const std::string& serial) {
    auto board = std::make_unique<VelkBoard>(BoardFactory::instance().select_ftdi_board(serial));
    // The unique_ptr frees the board if stopping a leftover acquisition throws.
    board->stop_leftover_acquisition();
    return board.release();
}

VelkBoard* get_board_at(int index) {
    return new VelkBoard(BoardFactory::instance().get_ftdi_board(index));
}
