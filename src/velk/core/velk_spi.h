// Descriptor of one SPI master of the core, built by VelkBoard::get_spi_master.
#pragma once

#include <cstdint>

class VelkBoard;

struct VelkSPI {
    VelkBoard* board = nullptr;  // not owned; null means not initialized
    uint8_t master = 0;
    uint8_t option = 0;
    uint8_t word_bytes = 0;
    bool retrying_read = true;
    uint8_t clock_divider_reg = 0;
};
