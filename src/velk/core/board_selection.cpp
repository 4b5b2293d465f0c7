#include "velk/core/board_selection.h"

#include "velk/core/velk_board.h"
#include "velk/usb/board_factory.h"

VelkBoard* select_board(const std::string& serial) {
    return new VelkBoard(BoardFactory::instance().select_ftdi_board(serial));
}

VelkBoard* get_board_at(int index) {
    return new VelkBoard(BoardFactory::instance().get_ftdi_board(index));
}
