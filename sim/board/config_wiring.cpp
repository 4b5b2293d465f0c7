/*
 * Turns interface B's pin edges and clocked bytes into flash and FPGA actions; `low_` keeps the
 * last low-byte pins so that clock_byte knows whether the FPGA listens on the flash's data line.
 */
#include "board/config_wiring.h"

#include <algorithm>
#include <vector>

#include "profile/firmware_image.h"

namespace ksim {

void ConfigWiring::low_pins_changed(uint8_t before, uint8_t after) {
    low_ = after;
    // Chip select is active low, so a falling bit 3 selects the flash and a rising one releases
    // it.
    if ((before & kFlashSelect) && !(after & kFlashSelect)) flash_.select();
    if (!(before & kFlashSelect) && (after & kFlashSelect)) flash_.deselect();
    if (!(after & kFpgaRun)) {
        fpga_.hold_off();
    } else if (on_flash(after) && !on_flash(before)) {
        configure_from_flash();
    }
}

void ConfigWiring::high_pins_changed(uint8_t before, uint8_t after) {
    const bool rising = !(before & kConfigureEdge) && (after & kConfigureEdge);
    if (rising && fpga_.has_serial_bytes()) fpga_.configure_from_serial();
}

uint8_t ConfigWiring::clock_byte(uint8_t out, bool data) {
    const uint8_t in = flash_.exchange(out);
    if (data && on_flash(low_)) fpga_.serial_byte(reverse_bits(out));
    return in;
}

uint8_t ConfigWiring::low_pin_levels() const {
    const uint8_t fpga = fpga_.configured() ? kConfigDone | kStatus : 0;
    return static_cast<uint8_t>(fpga | (flash_.data_line() ? kDataIn : 0));
}

void ConfigWiring::configure_from_flash() {
    const auto contents = flash_.contents();
    std::vector<uint8_t> image(
        contents.begin(),
        contents.begin() + static_cast<std::ptrdiff_t>(std::min(contents.size(), kImageBytes)));
    for (uint8_t& b : image) b = reverse_bits(b);
    fpga_.configure(image, Fpga::Source::kFlash);
}

}  // namespace ksim
