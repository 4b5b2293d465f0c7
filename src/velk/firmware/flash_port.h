// What the flash programmer needs of its wire: the eight control pins and SPI instructions with
// the chip select held low around them. The EPCS logic depends on nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velk/usb/d2xx.h"

class FlashPort {
  public:
    virtual ~FlashPort() = default;
    // Drives the pins to `values` with `directions` (1: output).
    virtual void set_pins(BYTE values, BYTE directions) = 0;
    virtual BYTE read_pins() = 0;
    // Drives the eight high-byte pins all high or all low (the FPGA's reconfiguration line).
    virtual void set_high_pins(bool high) = 0;
    // Sends one instruction; when `read_count` > 0 clocks that many bytes in before the chip
    // select rises and returns them.
    virtual std::vector<BYTE> transfer(std::span<const BYTE> instruction, size_t read_count) = 0;
};
