// What sits behind the core's SPI masters. The core shifts the request's words out and hands
// the slave the same number of bytes to fill with what it shifts back (full duplex).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace ksim {

class SpiSlave {
  public:
    virtual ~SpiSlave() = default;
    // One transfer on master `master`: `mosi` holds the words as sent (word_bytes each, most
    // significant byte first); `miso` has the same size and receives the answer.
    virtual void transfer(uint8_t master, uint8_t option, std::span<const uint8_t> mosi,
                          std::span<uint8_t> miso) = 0;
};

// No device on the bus: the data-in line stays low, so every word reads back as zero.
class IdleSpiBus : public SpiSlave {
  public:
    void transfer(uint8_t, uint8_t, std::span<const uint8_t>, std::span<uint8_t> miso) override {
        std::fill(miso.begin(), miso.end(), uint8_t{0});
    }
};

}  // namespace ksim
