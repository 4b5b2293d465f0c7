// The core's 256 internal 8-bit registers: capabilities (read-only), configuration registers
// with power-on values, and the blocks whose addresses follow from the capabilities (user writer
// frame sizes, SPI clock dividers, readout error counters, reference clock). The addresses are the
// ones the host derives from the capability registers, so what the host computes is what it
// finds here.
#pragma once

#include <array>
#include <cstdint>

#include "profile/profile.h"

namespace ksim {

class InternalRegisters {
  public:
    explicit InternalRegisters(const BoardProfile& profile);

    uint8_t read(uint8_t addr) const { return value_[addr]; }
    // A write from the host: only writable registers change.
    void write(uint8_t addr, uint8_t value);
    // Test set-up, and the blocks that compute read-only registers: any register, whatever its
    // kind.
    void force(uint8_t addr, uint8_t value) { value_[addr] = value; }
    // Writable registers back to their power-on values (the configuration clear command).
    void clear_configuration();
    // Every register back to its power-on value (an FPGA reset).
    void power_on();

    // Where SPI master m (2, 3, ...) keeps its clock divider.
    static uint8_t spi_divider_address(const BoardProfile& profile, uint8_t master);
    // The first readout error counter (two TDC channels per register) and the reference clock
    // register after the counters.
    static uint8_t error_counters_address(const BoardProfile& profile);
    static uint8_t ref_clock_address(const BoardProfile& profile);

  private:
    enum class Kind : uint8_t { kUnused, kReadOnly, kWritable };

    // Gives addr its kind and power-on value unless an earlier block already holds it.
    void claim(uint8_t addr, Kind kind, uint8_t power_on);

    std::array<uint8_t, 256> value_{};
    std::array<uint8_t, 256> power_on_{};
    std::array<Kind, 256> kind_{};
};

// Firmware dates are "year/month/day ..."; parts that do not read as numbers count as 0.
bool firmware_date_before(const std::string& date, int year, int month, int day);

}  // namespace ksim
