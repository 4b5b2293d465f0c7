// The Kestrelix ASIC as its SPI slave port shows it: 39 banks of 16 bits at 0x00-0x26 (0x26
// read-only, holding the chip version), 24-bit words (bit 23 read, bits 22-16 address, bits
// 15-0 data) and a loop-back address that answers a read with the data bits it was sent.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/spi_bus.h"

namespace ksim {

class AsicModel {
  public:
    static constexpr uint8_t kBanks = 39;
    static constexpr uint8_t kVersionBank = 0x26;
    static constexpr uint8_t kLoopbackAddress = 0x7F;
    static constexpr uint16_t kVersion = 2;
    static constexpr size_t kWordBytes = 3;

    AsicModel() { reset(); }

    // Shifts the words in (3 bytes each, most significant first) and the answers out. A
    // trailing partial word is answered with zeros.
    void transfer(std::span<const uint8_t> mosi, std::span<uint8_t> miso);
    // One 24-bit word; returns what the chip shifts back during it.
    uint32_t shift_word(uint32_t word);

    // The power-on state; also what the user-block reset does.
    void reset();

    uint16_t bank(uint8_t addr) const { return banks_.at(addr); }
    void set_bank(uint8_t addr, uint16_t value);
    // Called just before a write changes a bank, while the old content still holds: what
    // depends on the configuration over time (the pulse counter) settles up to that instant.
    void on_change(std::function<void()> hook) { on_change_ = std::move(hook); }
    // Makes bank `addr` keep its content whatever is written to it (nullopt: none).
    void fail_store(std::optional<uint8_t> addr) { failing_bank_ = addr; }
    std::optional<uint8_t> failing_bank() const { return failing_bank_; }

    // Field access for the discriminator model: `width` bits of bank `addr` from `offset` on.
    unsigned field(uint8_t addr, unsigned offset, unsigned width) const {
        return (banks_.at(addr) >> offset) & ((1u << width) - 1);
    }

    static const std::array<uint16_t, kBanks>& power_on_banks();

    // One entry per transfer: "write N", "read N" or "mixed N" by the kind of its N words.
    const std::deque<std::string>& transfer_log() const { return transfer_log_; }
    void clear_transfer_log() { transfer_log_.clear(); }

  private:
    std::array<uint16_t, kBanks> banks_{};
    std::optional<uint8_t> failing_bank_;
    std::function<void()> on_change_;
    std::deque<std::string> transfer_log_;
};

// The board's SPI bus: the ASIC sits on `asic_master`; other masters see an idle bus.
class AsicSpiBus : public SpiSlave {
  public:
    AsicSpiBus(AsicModel& asic, uint8_t asic_master) : asic_(asic), asic_master_(asic_master) {}
    void transfer(uint8_t master, uint8_t option, std::span<const uint8_t> mosi,
                  std::span<uint8_t> miso) override;

  private:
    AsicModel& asic_;
    uint8_t asic_master_;
    IdleSpiBus idle_;
};

}  // namespace ksim
