// The virtual USB bus: a umockdev test bed with one FTDI device per emulated chip, whose
// usbdevfs ioctls (claims, URBs, reaps, discards) are answered from the board models. A command
// run under it (with umockdev's preload library) sees the boards as real USB devices, so
// libusb and libftdi1 drive them as they would drive the hardware.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/emulator.h"
#include "ft2232/usb_bus_device.h"

namespace ksim {

class UsbBus {
  public:
    // Builds the test bed; throws std::runtime_error when umockdev refuses a device.
    UsbBus(Emulator& emulator, const std::vector<VendorRequest>& stalled_requests);
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Runs the command under the bus and returns its exit status (128 + signal if killed).
    int run(const std::vector<std::string>& command);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ksim
