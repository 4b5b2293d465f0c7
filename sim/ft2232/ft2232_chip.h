// An FT2232H: interfaces A and B on one chip, under one lock. Interface A's synchronous FIFO
// (bit mode 0x40) uses B's pins as well, so while it runs B cannot run MPSSE: the bit-mode
// request on B still succeeds (the chip does not weigh one interface's mode against the
// other's), but B's engine is cut off, so what the host writes to B is lost and B answers
// nothing. A must leave the FIFO mode (a bit-mode reset) before B is used.
#pragma once

#include <cstdint>

#include "ft2232/ft_interface.h"

namespace ksim {

class Ft2232Chip {
  public:
    Ft2232Chip(InterfacePeer& a_peer, InterfacePeer& b_peer, uint16_t product_id);
    Ft2232Chip(const Ft2232Chip&) = delete;
    Ft2232Chip& operator=(const Ft2232Chip&) = delete;

    FtInterface& interface_a() { return a_; }
    FtInterface& interface_b() { return b_; }
    // The peers of both interfaces run under it.
    ChipLock& lock() { return lock_; }

  private:
    ChipLock lock_;
    FtInterface a_;
    FtInterface b_;
};

}  // namespace ksim
