/*
 * Routes interface A's traffic to the running firmware, if any, and rebuilds that firmware on each
 * configuration.
 */
#include "board/fpga.h"

#include "profile/firmware_image.h"

namespace ksim {

void Fpga::from_host(uint8_t mode, std::span<const uint8_t> bytes) {
    if (firmware_) firmware_->link().from_host(mode, bytes);
}

size_t Fpga::to_host(uint8_t mode, std::span<uint8_t> room) {
    return firmware_ ? firmware_->link().to_host(mode, room) : 0;
}

void Fpga::configure(std::span<const uint8_t> image, Source source) {
    serial_.clear();
    serial_count_ = 0;
    // The old firmware goes before the image is checked, so a bad image leaves the FPGA
    // unconfigured with problem_ saying why.
    firmware_.reset();
    source_ = source;
    ImageCheck check = read_firmware_image(image);
    if (!check.profile) {
        problem_ = std::move(check.problem);
        return;
    }
    problem_.clear();
    firmware_ = builder_(*check.profile);
}

void Fpga::hold_off() {
    firmware_.reset();
    problem_ = "held in reset";
}

void Fpga::serial_byte(uint8_t byte) {
    // Bytes past one image's size are counted but not kept, so a long stream still counts as
    // serial input.
    if (serial_.size() < kImageBytes) serial_.push_back(byte);
    ++serial_count_;
}

void Fpga::configure_from_serial() {
    const std::vector<uint8_t> image = std::move(serial_);
    configure(image, Source::kDirect);
}

}  // namespace ksim
