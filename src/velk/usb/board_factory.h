// Lists the FTDI devices once per process, keeps the FT2232s, groups their interfaces into
// boards and hands out a VelkBoard for the board the user asked for. A board another program
// holds is known by its serial only, and never handed out.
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

    // Returns the FTDI board to build a VelkBoard on; throws the selection messages, and
    // in_use_message() for a board another program holds.
    FTDI2XXBoard* select_ftdi_board(const std::string& serial) const;
    FTDI2XXBoard* get_ftdi_board(int index) const;

    std::vector<std::string> get_serials() const;
    const std::vector<FTDI2XXBoard*>& get_boards() const { return boards; }
    // Serials of the boards another program held while they were listed, in discovery order.
    const std::vector<std::string>& get_boards_in_use() const { return in_use; }
    static std::string in_use_message(const std::string& serial);

  private:
    void set_aside_incomplete_boards(bool held);

    std::vector<FTDI2XXBoard*> boards;
    std::vector<std::string> in_use;
};
