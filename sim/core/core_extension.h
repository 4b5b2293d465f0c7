// A block of the FPGA core that gives internal registers and internal fast commands their
// meaning beyond the core's own (the PLL and the TDC: status register 8, configuration 12-14,
// PLL steps 1-4, the coarse counter reset 12). The core keeps the register file and tells every
// attached extension, in attachment order, what happens to it.
#pragma once

#include <cstdint>

#include "core/internal_registers.h"

namespace ksim {

class CoreExtension {
  public:
    virtual ~CoreExtension() = default;
    // The host wrote `addr`; the register file kept the value if the register is writable.
    virtual void written(uint8_t addr, InternalRegisters& regs) = 0;
    // The host is about to read `addr`: a register the block computes (a status) is brought up
    // to date here.
    virtual void read(uint8_t addr, InternalRegisters& regs) = 0;
    // An internal fast command, after the core did its own part; the FPGA reset comes as reset().
    virtual void fast_command(uint8_t code, InternalRegisters& regs) = 0;
    // The FPGA was reset: the registers are back at their power-on values.
    virtual void reset(InternalRegisters& regs) = 0;
    // The DAQ-enable fast command started the DAQ (it was off), after fast_command().
    virtual void daq_started() {}
};

}  // namespace ksim
