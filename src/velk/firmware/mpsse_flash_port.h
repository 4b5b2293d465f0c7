// The flash port over channel B in MPSSE mode: every instruction is one USB write that lowers
// the chip select, clocks the bytes out most significant bit first, clocks the answer in (or
// raises the chip select) and asks for an immediate answer.
#pragma once

#include "velk/firmware/flash_port.h"
#include "velk/usb/ftdi_channel.h"

class MpsseFlashPort : public FlashPort {
  public:
    // Pins of the low byte.
    static constexpr BYTE chip_select = 0x08;
    // One MPSSE read command clocks in at most this many bytes.
    static constexpr size_t max_read = 65536;

    explicit MpsseFlashPort(FTDI2XXChannel& channel) : channel(channel) {}

    void set_pins(BYTE values, BYTE directions) override;
    BYTE read_pins() override;
    void set_high_pins(bool high) override { channel.write_gpio_high_byte(high); }
    std::vector<BYTE> transfer(std::span<const BYTE> instruction, size_t read_count) override;

  private:
    FTDI2XXChannel& channel;
    BYTE pin_values = 0;
    BYTE pin_directions = 0;
};
