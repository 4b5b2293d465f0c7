// The application firmware around the core: it gives meaning to user registers and user fast
// commands. The core keeps the register file and tells the application what happens to it.
#pragma once

#include <array>
#include <cstdint>

namespace ksim {

class UserApplication {
  public:
    using Registers = std::array<uint16_t, 256>;
    virtual ~UserApplication() = default;
    // The host wrote regs[addr].
    virtual void written(uint8_t addr, Registers& regs) = 0;
    // The value answered to a read of addr; the application may change registers on read.
    virtual uint16_t read(uint8_t addr, Registers& regs) = 0;
    virtual void fast_command(uint8_t code, Registers& regs) = 0;
    // The user-block reset, after the core cleared the registers.
    virtual void reset(Registers& regs) = 0;
};

}  // namespace ksim
