// One emulated FTDI chip as it shows on a USB bus: its descriptors, the FTDI vendor requests on
// endpoint 0 and the bulk endpoints of each interface, mapped onto the FtInterface models of a
// board. Bulk-in transfers carry the two modem-status bytes at the start of every packet, as
// the chip sends them. Nothing here knows how URBs reach it (see usb_bus_umockdev.h).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ft2232/ft_interface.h"

namespace ksim {

// The two modem-status bytes an FT2232H puts in front of every bulk-in packet.
constexpr uint8_t kModemStatus = 0x32;
constexpr uint8_t kLineStatus = 0x60;

struct UsbIdentity {
    uint16_t product_id = 0;
    uint16_t bcd_device = 0;
    bool high_speed = true;
    std::string manufacturer = "FTDI";
    std::string product;
    std::string serial;
};

struct UsbSetup {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

UsbSetup parse_setup(std::span<const uint8_t, 8> bytes);

// The vendor requests a test can make the device stall, by name.
enum class VendorRequest : uint8_t {
    reset = 0x00,
    modem_ctrl = 0x01,
    flow_control = 0x02,
    baud_rate = 0x03,
    data = 0x04,
    poll_modem_status = 0x05,
    event_char = 0x06,
    error_char = 0x07,
    latency_timer = 0x09,
    get_latency_timer = 0x0A,
    bit_mode = 0x0B,
    read_pins = 0x0C,
    read_eeprom = 0x90,
};
std::optional<VendorRequest> vendor_request_named(const std::string& name);
std::string vendor_request_names();

class UsbFtdiDevice {
  public:
    // interfaces[i] serves USB interface i (0 = A); one interface makes a single-channel chip.
    UsbFtdiDevice(UsbIdentity identity, std::vector<FtInterface*> interfaces, int bus, int address);

    const UsbIdentity& identity() const { return identity_; }
    int bus() const { return bus_; }
    int address() const { return address_; }
    size_t interface_count() const { return interfaces_.size(); }
    size_t packet_size() const { return identity_.high_speed ? 512 : 64; }
    std::string devnode() const;

    // The umockdev description of the device: sysfs attributes with the binary descriptors.
    std::string sysfs_record() const;
    std::vector<uint8_t> descriptors() const;

    // Claiming an interface opens its chip interface; the session travels with later calls.
    std::optional<uint64_t> claim(size_t interface);
    void release(size_t interface, uint64_t session);

    struct ControlResult {
        bool stalled = false;
        bool gone = false;
        size_t length = 0;  // bytes of data moved
    };
    // `sessions` holds the session of each claimed interface (0 when not claimed); `data` is
    // the data stage, filled for device-to-host requests.
    ControlResult control(const UsbSetup& setup, std::span<uint8_t> data,
                          std::span<const uint64_t> sessions);

    struct BulkResult {
        bool gone = false;
        std::vector<uint8_t> bytes;  // bulk in: what goes back, status bytes included
        size_t accepted = 0;         // bulk out: bytes the chip took
    };
    // The interface behind a bulk endpoint, if any.
    std::optional<size_t> interface_of_endpoint(uint8_t endpoint) const;
    BulkResult bulk_out(size_t interface, uint64_t session, std::span<const uint8_t> data);
    // Nothing when no byte waits and the latency timer has not run out yet: a real chip
    // answers with the status bytes alone only when its latency timer expires.
    std::optional<BulkResult> bulk_in(size_t interface, uint64_t session, size_t room,
                                      bool latency_expired);
    uint8_t latency_ms(size_t interface) const;

    void stall(VendorRequest request) { stalled_.insert(request); }

  private:
    ControlResult standard_request(const UsbSetup& setup, std::span<uint8_t> data) const;
    ControlResult vendor_request(const UsbSetup& setup, std::span<uint8_t> data,
                                 std::span<const uint64_t> sessions);
    std::vector<uint8_t> string_descriptor(uint8_t index) const;

    struct Chars {
        uint8_t event_char = 0, event_enable = 0, error_char = 0, error_enable = 0;
    };

    UsbIdentity identity_;
    std::vector<FtInterface*> interfaces_;
    std::vector<Chars> chars_;
    int bus_;
    int address_;
    std::set<VendorRequest> stalled_;
};

// Frames chip bytes into bulk-in packets of packet_size, each led by the two status bytes.
std::vector<uint8_t> frame_bulk_in(std::span<const uint8_t> payload, size_t packet_size);

}  // namespace ksim
