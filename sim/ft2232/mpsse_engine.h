// The MPSSE command processor of interface B. It parses the opcode stream byte by byte (an
// opcode's operands may arrive in a later write) and answers as the chip does: GPIO reads
// return the pins, and an opcode it does not know is answered with 0xFA and the opcode, which the
// host uses to synchronise. Only the set-up and GPIO opcodes are modelled.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "ft2232/ft_interface.h"

namespace ksim {

class MpsseEngine : public InterfacePeer {
  public:
    static constexpr size_t kOutputBytes = 1 << 20;

    // Bytes are only taken in MPSSE mode; in other modes they go nowhere.
    void from_host(uint8_t mode, std::span<const uint8_t> bytes) override;
    size_t to_host(uint8_t mode, std::span<uint8_t> room) override;

    // The chip lost power: pins, loopback and pending answers are gone.
    void reset();

    bool loopback() const { return loopback_; }
    uint8_t low_pins() const { return pins(low_value_, low_direction_); }
    uint8_t high_pins() const { return pins(high_value_, high_direction_); }

  private:
    // Output pins drive their value; inputs read high through the chip's pull-ups.
    static uint8_t pins(uint8_t value, uint8_t direction) {
        return static_cast<uint8_t>((value & direction) | ~direction);
    }
    void execute();
    void answer(std::initializer_list<uint8_t> bytes);

    std::vector<uint8_t> command_;  // the opcode being collected, with its operands
    std::deque<uint8_t> output_;
    bool loopback_ = false;
    uint8_t low_value_ = 0;
    uint8_t low_direction_ = 0;
    uint8_t high_value_ = 0;
    uint8_t high_direction_ = 0;
};

}  // namespace ksim
