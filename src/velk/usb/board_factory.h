// Lists the FTDI devices once per process, keeps the FT2232s, groups their interfaces into
// boards and hands out a VelkBoard for the board the user asked for.
#pragma once

#include <string>
#include <vector>

#include "velk/usb/ftdi_board.h"

class VelkBoard;

class BoardFactory {
  public:
    static BoardFactory& instance();

    BoardFactory();
    ~BoardFactory();
    BoardFactory(const BoardFactory&) = delete;
    BoardFactory& operator=(const BoardFactory&) = delete;

    // Returns the FTDI board to build a VelkBoard on; throws the selection messages.
    FTDI2XXBoard* select_ftdi_board(const std::string& serial) const;
    FTDI2XXBoard* get_ftdi_board(int index) const;

    std::vector<std::string> get_serials() const;
    const std::vector<FTDI2XXBoard*>& get_boards() const { return boards; }

  private:
    std::vector<FTDI2XXBoard*> boards;
};
