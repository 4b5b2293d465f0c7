// What the libftdi1 backend decides from facts alone, apart from any USB traffic: how a USB
// device is presented as D2XX devices, and what a failed open or transfer means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velk/usb/d2xx.h"

namespace libftdi_mapping {

constexpr uint16_t ftdi_vendor_id = 0x0403;

// What the USB descriptors (and the device's string descriptors) tell about one device.
struct UsbDeviceFacts {
    uint8_t bus = 0;
    uint8_t address = 0;
    uint16_t product_id = 0;
    uint16_t bcd_device = 0;
    int interfaces = 1;
    bool high_speed = false;
    std::string serial;
    std::string product;
};

// One D2XX device: an interface of a USB device (0 = A).
struct PresentedInterface {
    FT_DEVICE_LIST_INFO_NODE node;
    int interface;
};

// The D2XX chip type for the bcdDevice the chip reports.
DWORD chip_type(uint16_t bcd_device);

// Each interface of a multi-interface chip is its own D2XX device, as the vendor driver shows
// it: serial and description carry the interface letter, and LocIds order A before B.
std::vector<PresentedInterface> present_device(const UsbDeviceFacts& facts);

enum class OpenFailure { permission, busy, gone, other };

// Classifies a failed ftdi_usb_open_dev from its return code and, when it could not open the
// device at all, the libusb code of a second libusb_open of it.
OpenFailure classify_open_failure(int ftdi_code, int libusb_probe_code);

FT_STATUS open_failure_status(OpenFailure failure);

std::string permission_message(const UsbDeviceFacts& facts);

// The reason of a failed libusb call or transfer, by libusb's name for the code; a refused
// access points at the udev rule, like the permission message.
std::string libusb_reason(int code);

}  // namespace libftdi_mapping
