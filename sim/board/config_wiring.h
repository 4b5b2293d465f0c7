// How interface B's low-byte pins reach the configuration flash and the FPGA:
//   bit 0 DCLK, bit 1 data out (the flash's ASDI and the FPGA's DATA0), bit 2 data in (from the
//   flash), bit 3 flash chip select (low: selected), bit 4 the FPGA's configuration line (high:
//   it may configure and run; low: held in reset), bit 5 config_done and bit 6 n_status (from the
//   FPGA, high when configured), bit 7 high while the host holds the FPGA off the flash.
// The FPGA configures from the flash when the pins come to bit 4 high and bit 7 low; with bit 4
// high and bit 7 low every byte clocked out also enters its serial configuration port, and the
// next rising edge of high-byte pin 0 configures from what it collected.
#pragma once

#include <cstdint>

#include "board/fpga.h"
#include "flash/epcs_flash.h"
#include "ft2232/mpsse_engine.h"

namespace ksim {

class ConfigWiring : public MpsseWiring {
  public:
    static constexpr uint8_t kDataIn = 0x04;
    static constexpr uint8_t kFlashSelect = 0x08;
    static constexpr uint8_t kFpgaRun = 0x10;
    static constexpr uint8_t kConfigDone = 0x20;
    static constexpr uint8_t kStatus = 0x40;
    static constexpr uint8_t kOffFlash = 0x80;
    static constexpr uint8_t kConfigureEdge = 0x01;  // on the high byte

    ConfigWiring(EpcsFlash& flash, Fpga& fpga) : flash_(flash), fpga_(fpga) {}

    void low_pins_changed(uint8_t before, uint8_t after) override;
    void high_pins_changed(uint8_t before, uint8_t after) override;
    uint8_t clock_byte(uint8_t out, bool data) override;
    uint8_t driven_low_pins() const override { return kDataIn | kConfigDone | kStatus; }
    uint8_t low_pin_levels() const override;

    // The FPGA reads the image from the start of the flash (stored bit-reversed, as the
    // programmer writes it).
    void configure_from_flash();
    // The chip lost power: its pins float high.
    void release_pins() { low_pins_changed(low_, 0xFF); }

  private:
    static bool on_flash(uint8_t pins) { return (pins & kFpgaRun) && !(pins & kOffFlash); }

    EpcsFlash& flash_;
    Fpga& fpga_;
    uint8_t low_ = 0xFF;
};

}  // namespace ksim
