/*
 * Turns facts read from an FTDI USB device into D2XX list entries, one per interface, and turns
 * libftdi1 and libusb failures into D2XX statuses and readable reasons. present_device fills each
 * entry's type, id, location, serial and description. classify_open_failure and
 * open_failure_status are used in sequence to map a failed open to a status. permission_message
 * and libusb_reason both carry the same udev hint.
 */
#include "velk/usb/libftdi_backend_mapping.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>

#include "velk/usb/fixed_text.h"

namespace libftdi_mapping {

namespace {

// libftdi1 drives at most four interfaces (A to D).
constexpr int max_interfaces = 4;
// Set in Flags for a device running at high speed or faster.
constexpr DWORD flag_high_speed = 0x2;

// ftdi_usb_open_dev return codes.
constexpr int ftdi_config_failed = -3;
constexpr int ftdi_open_failed = -4;
constexpr int ftdi_claim_failed = -5;
constexpr int ftdi_no_permission = -8;
constexpr int ftdi_detach_failed = -11;

// What to do when the system refuses us a USB device.
constexpr const char* udev_rule_hint =
    "install the udev rule udev/60-kstx.rules (see README) or run as root";

}  // namespace

// Maps the device release number to a D2XX type code; any release not listed here gives 3.
DWORD chip_type(uint16_t bcd_device) {
    switch (bcd_device) {
        case 0x0500:
            return 4;  // FT2232C/D
        case 0x0600:
            return 5;  // FT232R
        case 0x0700:
            return 6;  // FT2232H
        case 0x0800:
            return 7;  // FT4232H
        case 0x0900:
            return 8;  // FT232H
        default:
            return 3;  // unknown
    }
}

std::vector<PresentedInterface> present_device(const UsbDeviceFacts& facts) {
    // A device reporting 0 interfaces still gets one entry, and one reporting 6 gets 4.
    const int count = std::clamp(facts.interfaces, 1, max_interfaces);
    std::vector<PresentedInterface> presented;
    for (int interface = 0; interface < count; ++interface) {
        PresentedInterface entry{};
        entry.interface = interface;
        FT_DEVICE_LIST_INFO_NODE& node = entry.node;
        node.Flags = facts.high_speed ? flag_high_speed : 0;
        node.Type = chip_type(facts.bcd_device);
        // Vendor id in the high 16 bits, product id in the low 16 bits.
        node.ID = DWORD{ftdi_vendor_id} << 16 | facts.product_id;
        // For example, bus 1, address 5, interface 0 gives 0x01000000 | 0x500 | 1 = 0x01000501.
        node.LocId =
            DWORD{facts.bus} << 24 | DWORD{facts.address} << 8 | static_cast<DWORD>(interface + 1);
        // A single-interface device keeps its serial and product text without a letter.
        if (count == 1) {
            store_fixed_text(node.SerialNumber, facts.serial);
            store_fixed_text(node.Description, facts.product);
        } else {
            const char letter = static_cast<char>('A' + interface);
            // The letter must survive the cut to the field size: it is what groups a board.
            const size_t serial_room = sizeof node.SerialNumber - 2;
            const size_t description_room = sizeof node.Description - 3;
            store_fixed_text(node.SerialNumber, facts.serial.substr(0, serial_room) + letter);
            store_fixed_text(node.Description,
                             facts.product.substr(0, description_room) + ' ' + letter);
        }
        presented.push_back(entry);
    }
    return presented;
}

// A specific libftdi1 code decides the result directly. Only the generic open failure looks at the
// second libusb_open probe.
OpenFailure classify_open_failure(int ftdi_code, int libusb_probe_code) {
    switch (ftdi_code) {
        case ftdi_no_permission:
            return OpenFailure::permission;
        case ftdi_config_failed:
        case ftdi_claim_failed:
        case ftdi_detach_failed:
            return OpenFailure::busy;
        case ftdi_open_failed:
            switch (libusb_probe_code) {
                case LIBUSB_ERROR_ACCESS:
                    return OpenFailure::permission;
                case LIBUSB_ERROR_BUSY:
                    return OpenFailure::busy;
                case LIBUSB_ERROR_NO_DEVICE:
                case LIBUSB_ERROR_NOT_FOUND:
                    return OpenFailure::gone;
                default:
                    return OpenFailure::other;
            }
        default:
            return OpenFailure::other;
    }
}

FT_STATUS open_failure_status(OpenFailure failure) {
    // Permission and busy both give FT_DEVICE_NOT_OPENED. other leaves the switch and falls
    // through to FT_IO_ERROR.
    switch (failure) {
        case OpenFailure::permission:
        case OpenFailure::busy:
            return FT_DEVICE_NOT_OPENED;
        case OpenFailure::gone:
            return FT_DEVICE_NOT_FOUND;
        case OpenFailure::other:
            break;
    }
    return FT_IO_ERROR;
}

std::string permission_message(const UsbDeviceFacts& facts) {
    char device[64];
    // snprintf cuts the text to the 64-byte buffer.
    std::snprintf(device, sizeof device, "%04x:%04x (bus %u, device %u)", ftdi_vendor_id,
                  facts.product_id, static_cast<unsigned>(facts.bus),
                  static_cast<unsigned>(facts.address));
    return std::string("No permission to open USB device ") + device + ": " + udev_rule_hint;
}

std::string libusb_reason(int code) {
    std::string reason = std::string("libusb: ") + libusb_error_name(code);
    // Only an access error adds the udev hint; every other code gives just its libusb name.
    if (code == LIBUSB_ERROR_ACCESS) reason += std::string(": ") + udev_rule_hint;
    return reason;
}

}  // namespace libftdi_mapping
