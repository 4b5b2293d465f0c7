// The MPSSE command processor of interface B. It parses the opcode stream byte by byte (an
// opcode's operands and data may arrive in later writes) and answers as the chip does: GPIO
// reads return the pins, clock-in commands the bits sampled on the data input, and an opcode it
// does not know is answered with 0xFA and the opcode, which the host uses to synchronise. It
// models the set-up and GPIO opcodes and the byte-wise data commands (clock out MSB or LSB
// first, clock in MSB first); what the pins drive is the board's business (MpsseWiring).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "ft2232/ft_interface.h"

namespace ksim {

inline uint8_t reverse_bits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// What interface B's pins are wired to. Pin levels are as the board sees them: an output drives
// its value, an input floats high through the chip's pull-up.
class MpsseWiring {
  public:
    virtual ~MpsseWiring() = default;
    virtual void low_pins_changed(uint8_t before, uint8_t after) = 0;
    virtual void high_pins_changed(uint8_t before, uint8_t after) = 0;
    // Eight clocks on the serial clock pin: `out` on the data output, first bit in bit 7
    // (`data` false: a clock-in command, the output holds its level). Returns the data input
    // over the same clocks, first bit in bit 7.
    virtual uint8_t clock_byte(uint8_t out, bool data) = 0;
    // The low-byte pins the board drives (a mask) and their levels.
    virtual uint8_t driven_low_pins() const = 0;
    virtual uint8_t low_pin_levels() const = 0;
};

class MpsseEngine : public InterfacePeer {
  public:
    static constexpr size_t kOutputBytes = 1 << 20;
    static constexpr uint8_t kDataOutPin = 0x02;

    // Unwired pins: inputs read the pull-ups, clocked-in bits read high.
    void wire(MpsseWiring& wiring) { wiring_ = &wiring; }

    // Bytes are only taken in MPSSE mode; in other modes they go nowhere.
    void from_host(uint8_t mode, std::span<const uint8_t> bytes) override;
    size_t to_host(uint8_t mode, std::span<uint8_t> room) override;

    // The chip lost power: pins, loopback and pending answers are gone.
    void reset();

    bool loopback() const { return loopback_; }
    // What a GPIO read returns.
    uint8_t low_pins() const;
    uint8_t high_pins() const { return levels(high_value_, high_direction_); }

  private:
    static uint8_t levels(uint8_t value, uint8_t direction) {
        return static_cast<uint8_t>((value & direction) | ~direction);
    }
    void take(uint8_t byte);
    void execute();
    void clock_out(uint8_t byte);
    void clock_in(uint32_t count);
    void set_low(uint8_t value, uint8_t direction);
    void set_high(uint8_t value, uint8_t direction);
    void answer(std::initializer_list<uint8_t> bytes);

    MpsseWiring* wiring_ = nullptr;
    std::vector<uint8_t> command_;  // the opcode being collected, with its operands
    uint32_t data_left_ = 0;        // data bytes still to come for a clock-out command
    std::deque<uint8_t> output_;
    bool loopback_ = false;
    uint8_t low_value_ = 0;
    uint8_t low_direction_ = 0;
    uint8_t high_value_ = 0;
    uint8_t high_direction_ = 0;
};

}  // namespace ksim
