// An EPCS serial configuration flash as an SPI slave. A transaction is what is clocked while its
// chip select is low; instructions that change the memory or the latch (write enable/disable,
// sector erase, page program) act when the chip select rises. Program and erase then keep the
// device busy for its typical time in the board's emulated time; while busy only read status is
// obeyed. Programming only clears bits (new = old AND data) and wraps within the page; erase sets
// a whole sector to 0xFF. Contents last as long as the object, like a flash that keeps them
// without power. A test can make one page fail to program or one sector fail to erase: the
// device goes through the motions and the memory keeps its old bits.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "clock/emulated_clock.h"
#include "flash/epcs_device.h"

namespace ksim {

class EpcsFlash {
  public:
    enum Instruction : uint8_t {
        kWriteEnable = 0x06,
        kWriteDisable = 0x04,
        kReadStatus = 0x05,
        kReadBytes = 0x03,
        kPageProgram = 0x02,
        kSectorErase = 0xD8,
        kReadSiliconId = 0xAB,
        kReadDeviceId = 0x9F,
    };
    static constexpr uint8_t kStatusBusy = 0x01;
    static constexpr uint8_t kStatusWriteEnabled = 0x02;

    struct Fault {
        enum Kind { kPage, kSector } kind;
        uint32_t index;  // the page or sector number
    };

    // Starts erased (every byte 0xFF).
    EpcsFlash(const EpcsDevice& device, const EmulatedClock& clock);

    const EpcsDevice& device() const { return device_; }

    void select();    // chip select falls: a transaction starts
    void deselect();  // chip select rises: the transaction takes effect
    bool selected() const { return selected_; }
    // One byte clocked while selected, most significant bit first: takes `in` from the data
    // input and returns what the device drove on its data output (0xFF where it drives nothing).
    uint8_t exchange(uint8_t in);
    // The level of the data output now: the first bit of what the device drives next; high
    // (the board's pull-up) while it drives nothing.
    bool data_line() const;

    uint8_t status() const;
    bool busy() const;
    bool write_enabled() const;
    std::span<const uint8_t> contents() const { return memory_; }
    // Writes bytes straight into the memory, as a programmer at the factory does.
    void preload(uint32_t address, std::span<const uint8_t> bytes);

    void set_fault(std::optional<Fault> fault) { fault_ = fault; }
    const std::optional<Fault>& fault() const { return fault_; }

  private:
    // A finished program or erase clears the write enable latch.
    void settle();
    uint32_t address() const;
    uint8_t output(uint64_t index) const;
    void act();
    void start_operation(std::chrono::microseconds time);
    bool failing(Fault::Kind kind, uint32_t index) const;

    const EpcsDevice& device_;
    const EmulatedClock& clock_;
    std::vector<uint8_t> memory_;
    bool write_enabled_ = false;
    std::optional<EmulatedClock::time_point> busy_until_;
    std::optional<Fault> fault_;

    bool selected_ = false;
    bool ignored_ = false;  // a transaction begun while busy that is not read status
    uint64_t count_ = 0;    // bytes clocked in this transaction
    uint8_t instruction_ = 0;
    std::array<uint8_t, 3> address_{};
    std::array<uint8_t, EpcsDevice::kPageBytes> page_{};
    std::bitset<EpcsDevice::kPageBytes> page_written_;
};

}  // namespace ksim
