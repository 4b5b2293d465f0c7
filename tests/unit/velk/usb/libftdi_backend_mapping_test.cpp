/*
 * Checks the libftdi mapping helpers against hand-built USB device facts. present_device turns one
 * device into one D2XX-style node per interface. classify_open_failure and open_failure_status
 * turn a failed open into a category and a status. permission_message and libusb_reason build the
 * user-facing texts. The tests use plain data tables, and SCOPED_TRACE names the case that failed.
 */
#include "velk/usb/libftdi_backend_mapping.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <string>
#include <vector>

#include "velk/usb/fixed_text.h"

namespace {

using namespace libftdi_mapping;

// One presented interface, flattened to comparable values so that a whole device can be checked
// with a single vector equality.
struct Presented {
    std::string serial;
    std::string description;
    DWORD locid;
    int interface;

    bool operator==(const Presented&) const = default;
};

// Lets gtest print a mismatching entry readably, with locid in hex and the stream restored to
// decimal afterwards.
std::ostream& operator<<(std::ostream& out, const Presented& p) {
    return out << p.serial << " '" << p.description << "' 0x" << std::hex << p.locid << std::dec
               << " if" << p.interface;
}

struct PresentationCase {
    const char* name;
    UsbDeviceFacts facts;
    std::vector<Presented> presented;
    DWORD type;
};

// Bus 3 and address 17 are fixed, so every expected LocId in the table below starts from the same
// two numbers.
UsbDeviceFacts facts(uint16_t pid, uint16_t bcd, int interfaces, std::string serial,
                     std::string product) {
    UsbDeviceFacts f;
    f.bus = 3;
    f.address = 17;
    f.product_id = pid;
    f.bcd_device = bcd;
    f.interfaces = interfaces;
    f.serial = std::move(serial);
    f.product = std::move(product);
    return f;
}

TEST(LibftdiPresentationTest, ShowsEachInterfaceAsItsOwnDevice) {
    const std::string long_serial = "ABCDEFGHIJKLMNOPQ";  // longer than the field
    const std::string long_product(70, 'p');
    // The expected LocIds put bus 3 in the top byte, address 17 (0x11) in the second-lowest byte
    // and the interface index plus one in the lowest, so interface 1 gives 0x03001102.
    // Multi-interface chips get the letter A, B, … added to the serial and " A", " B", … added to
    // the product, even when both strings are empty. Single-interface or zero-interface devices
    // keep their names unchanged. A long serial is cut to 14 characters so that the letter still
    // fits in 15 visible characters.
    const std::vector<PresentationCase> cases = {
        {"FT2232H",
         facts(0x6010, 0x0700, 2, "KX0042", "Kestrelix"),
         {{"KX0042A", "Kestrelix A", 0x03001101, 0}, {"KX0042B", "Kestrelix B", 0x03001102, 1}},
         6},
        {"FT2232D",
         facts(0x6010, 0x0500, 2, "KX1", "Dual"),
         {{"KX1A", "Dual A", 0x03001101, 0}, {"KX1B", "Dual B", 0x03001102, 1}},
         4},
        {"FT232R keeps its names",
         facts(0x6001, 0x0600, 1, "A5028", "FT232R USB UART"),
         {{"A5028", "FT232R USB UART", 0x03001101, 0}},
         5},
        {"FT232H",
         facts(0x6014, 0x0900, 1, "FT1", "Single RS232-HS"),
         {{"FT1", "Single RS232-HS", 0x03001101, 0}},
         8},
        {"FT4232H",
         facts(0x6011, 0x0800, 4, "Q", "Quad"),
         {{"QA", "Quad A", 0x03001101, 0},
          {"QB", "Quad B", 0x03001102, 1},
          {"QC", "Quad C", 0x03001103, 2},
          {"QD", "Quad D", 0x03001104, 3}},
         7},
        {"unknown chip without strings",
         facts(0x6010, 0x1234, 2, "", ""),
         {{"A", " A", 0x03001101, 0}, {"B", " B", 0x03001102, 1}},
         3},
        {"no interface listed", facts(0x6001, 0x0600, 0, "S", "P"), {{"S", "P", 0x03001101, 0}}, 5},
        {"long names keep their letter",
         facts(0x6010, 0x0700, 2, long_serial, long_product),
         {{"ABCDEFGHIJKLMNA", std::string(61, 'p') + " A", 0x03001101, 0},
          {"ABCDEFGHIJKLMNB", std::string(61, 'p') + " B", 0x03001102, 1}},
         6},
    };
    // Each case checks the names, the LocId and the interface of every node. The Type and ID
    // checks run per node, so every interface must carry the chip's type and the same ID.
    for (const PresentationCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Presented> got;
        for (const PresentedInterface& p : present_device(c.facts)) {
            got.push_back({fixed_text(p.node.SerialNumber), fixed_text(p.node.Description),
                           p.node.LocId, p.interface});
            EXPECT_EQ(p.node.Type, c.type);
            // The upper half is the 0403 that permission_message prints as the vendor part, and
            // the lower half is the product id unchanged.
            EXPECT_EQ(p.node.ID, 0x04030000u | c.facts.product_id);
        }
        EXPECT_EQ(got, c.presented);
    }
}

// Checking node 0 before and node 1 after setting high_speed shows that the flag is not limited to
// the first interface.
TEST(LibftdiPresentationTest, FlagsHighSpeedDevices) {
    UsbDeviceFacts f = facts(0x6010, 0x0700, 2, "KX", "K");
    EXPECT_EQ(present_device(f)[0].node.Flags, 0u);
    f.high_speed = true;
    EXPECT_EQ(present_device(f)[1].node.Flags, 2u);
}

// The bus must outweigh the address: bus 4, address 1 still sorts after bus 3, address 18.
TEST(LibftdiPresentationTest, LocIdsOrderDevicesByBusAddressThenInterface) {
    UsbDeviceFacts low = facts(0x6010, 0x0700, 2, "KX1", "K");
    UsbDeviceFacts high = low;
    high.address = 18;
    auto a = present_device(low);
    auto b = present_device(high);
    EXPECT_LT(a[0].node.LocId, a[1].node.LocId);
    EXPECT_LT(a[1].node.LocId, b[0].node.LocId);
    high.bus = 4;
    high.address = 1;
    EXPECT_LT(a[1].node.LocId, present_device(high)[0].node.LocId);
}

struct FailureCase {
    int ftdi_code;
    int probe_code;
    OpenFailure failure;
    FT_STATUS status;
};

TEST(LibftdiOpenFailureTest, TellsPermissionFromBusyFromGone) {
    // For ftdi code -4 the libusb probe code decides: ACCESS means permission, BUSY means busy,
    // NO_DEVICE or NOT_FOUND means gone, and success means other. The other codes decide alone, so
    // -6 with ACCESS is still other. Permission and busy both give FT_DEVICE_NOT_OPENED.
    const std::vector<FailureCase> cases = {
        {-4, LIBUSB_ERROR_ACCESS, OpenFailure::permission, FT_DEVICE_NOT_OPENED},
        {-8, LIBUSB_SUCCESS, OpenFailure::permission, FT_DEVICE_NOT_OPENED},
        {-4, LIBUSB_ERROR_BUSY, OpenFailure::busy, FT_DEVICE_NOT_OPENED},
        {-5, LIBUSB_SUCCESS, OpenFailure::busy, FT_DEVICE_NOT_OPENED},
        {-3, LIBUSB_SUCCESS, OpenFailure::busy, FT_DEVICE_NOT_OPENED},
        {-11, LIBUSB_SUCCESS, OpenFailure::busy, FT_DEVICE_NOT_OPENED},
        {-4, LIBUSB_ERROR_NO_DEVICE, OpenFailure::gone, FT_DEVICE_NOT_FOUND},
        {-4, LIBUSB_ERROR_NOT_FOUND, OpenFailure::gone, FT_DEVICE_NOT_FOUND},
        {-4, LIBUSB_SUCCESS, OpenFailure::other, FT_IO_ERROR},
        {-6, LIBUSB_ERROR_ACCESS, OpenFailure::other, FT_IO_ERROR},
        {-7, LIBUSB_SUCCESS, OpenFailure::other, FT_IO_ERROR},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.ftdi_code) + " / " + std::to_string(c.probe_code));
        OpenFailure failure = classify_open_failure(c.ftdi_code, c.probe_code);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(open_failure_status(failure), c.status);
    }
}

// The bus and address are overridden so the message is seen to print them from the facts, not from
// the helper's defaults.
TEST(LibftdiOpenFailureTest, PermissionMessagePointsAtTheUdevRule) {
    UsbDeviceFacts f = facts(0x6010, 0x0700, 2, "KX", "K");
    f.bus = 1;
    f.address = 5;
    EXPECT_EQ(permission_message(f),
              "No permission to open USB device 0403:6010 (bus 1, device 5): install the udev "
              "rule udev/60-kstx.rules (see README) or run as root");
}

TEST(LibftdiOpenFailureTest, LibusbReasonsNameTheCodeAndARefusedAccessTheUdevRule) {
    EXPECT_EQ(libusb_reason(LIBUSB_ERROR_NO_DEVICE), "libusb: LIBUSB_ERROR_NO_DEVICE");
    EXPECT_EQ(libusb_reason(LIBUSB_ERROR_PIPE), "libusb: LIBUSB_ERROR_PIPE");
    const std::string access = libusb_reason(LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(access,
              "libusb: LIBUSB_ERROR_ACCESS: install the udev rule udev/60-kstx.rules (see README) "
              "or run as root");
    // The same advice as when a board cannot be opened.
    const std::string hint = access.substr(access.find("install"));
    // The ACCESS reason and the permission message must end with the identical hint, so a change
    // to one text that misses the other fails here.
    const std::string opening = permission_message(facts(0x6010, 0x0700, 2, "KX", "K"));
    EXPECT_EQ(opening.substr(opening.size() - hint.size()), hint);
}

}  // namespace
