// The board's FPGA as interface A sees it and as its configuration works. Configured, it runs a
// Firmware built from a valid image and interface A reaches that firmware's link; unconfigured
// (an image that is not valid, or its configuration line held low) it neither takes the host's
// bytes nor answers, and its config_done and n_status lines read low. Its serial configuration
// port collects the bytes clocked into it until a configuration takes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/firmware.h"
#include "ft2232/ft_interface.h"

namespace ksim {

class Fpga : public InterfacePeer {
  public:
    enum class Source { kFlash, kDirect };
    // Builds the firmware that runs for a valid image's profile.
    using Builder = std::function<std::unique_ptr<Firmware>(const BoardProfile&)>;

    explicit Fpga(Builder builder) : builder_(std::move(builder)) {}

    void from_host(uint8_t mode, std::span<const uint8_t> bytes) override;
    size_t to_host(uint8_t mode, std::span<uint8_t> room) override;

    // Configures from an image; the serial port's bytes are gone either way.
    void configure(std::span<const uint8_t> image, Source source);
    // The configuration line is held low: whatever ran is gone.
    void hold_off();
    // A byte on the serial configuration port, first bit in bit 0.
    void serial_byte(uint8_t byte);
    bool has_serial_bytes() const { return serial_count_ > 0; }
    // Configures from what the serial port collected.
    void configure_from_serial();

    bool configured() const { return firmware_ != nullptr; }
    Firmware* firmware() { return firmware_.get(); }
    const Firmware* firmware() const { return firmware_.get(); }
    Source source() const { return source_; }
    // Why the FPGA is unconfigured.
    const std::string& problem() const { return problem_; }

  private:
    Builder builder_;
    std::unique_ptr<Firmware> firmware_;
    Source source_ = Source::kFlash;
    std::string problem_;
    std::vector<uint8_t> serial_;  // the first bytes collected, as many as an image needs
    uint64_t serial_count_ = 0;
};

}  // namespace ksim
