// Descriptor of one SPI master of the core, built by VelkBoard::get_spi_master. A value object:
// copies talk to the same master of the same board.
#pragma once

#include <cstdint>

#include "velk/usb/d2xx.h"

class VelkBoard;

struct VelkSPI {
    static constexpr int attempts = 3;
    static constexpr unsigned retry_pause_ms = 1000;
    // Words of the 128-address diagnostic dump.
    static constexpr int map_words = 128;

    VelkBoard* board = nullptr;  // not owned; null means not initialized
    uint8_t master = 0;
    uint8_t option = 0;
    uint8_t word_bytes = 0;
    bool retrying_read = true;
    uint8_t clock_divider_reg = 0;

    // Sends count words in one transfer; words[i] then holds what came back during word i.
    // Returns the number of reply bytes read.
    DWORD write_read(int count, uint64_t* words);
    // One attempt of write_read; the words are replaced only after a complete reply.
    DWORD inner_write_read(int count, uint64_t* words);
    void set_clock_mhz(double mhz);
    // Reads ASIC addresses 0..127 with `data` in the data bits and logs them as a table.
    void read_any_spi_reg_addr(uint16_t data);
};
