/*
 * Emulates one FTDI chip at the USB level. It builds the device and configuration descriptors and
 * a umockdev sysfs record, answers control transfers on endpoint 0, and moves bulk data between
 * the endpoints and the FtInterface model behind each USB interface. Control requests are split by
 * their type bits: standard requests are answered from the descriptors, while vendor requests are
 * routed by wIndex to one interface and become calls on that interface's session. A session comes
 * from claim() and is passed back to control(), the bulk calls and release(). claim() also clears
 * the event and error characters that vendor requests keep for each interface.
 */
#include "ft2232/usb_bus_device.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace ksim {

namespace {

// In bmRequestType, bit 7 marks a device-to-host request and bits 5-6 give its type. Only standard
// and vendor types are served; class and reserved types stall.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;

// The standard requests answered with data. Any other host-to-device standard request succeeds
// with no data, and any other device-to-host one stalls.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;

// Descriptor types, as carried in the high byte of wValue for GET_DESCRIPTOR.
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfig = 2;
constexpr uint8_t kDescriptorString = 3;

// Bus powered, 90 mA (in units of 2 mA), control packets of 64 bytes: an FT2232H's defaults.
constexpr uint8_t kConfigAttributes = 0x80;
constexpr uint8_t kMaxPowerUnits = 45;
constexpr uint8_t kMaxPacketSize0 = 64;

// String indices named by the device and interface descriptors; index 0 is the language list.
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;

// SIO_RESET values.
constexpr uint16_t kResetSio = 0;
// Purging TX needs no work here; only a reset with value kPurgeRx drains anything.
constexpr uint16_t kPurgeRx = 1;
constexpr uint16_t kPurgeTx = 2;

// Appends little-endian, USB's byte order: 0x0200 becomes 00 02.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Built once on first use. std::map keeps the keys sorted, so vendor_request_names lists them
// alphabetically.
const std::map<std::string, VendorRequest>& request_names() {
    static const std::map<std::string, VendorRequest> names = {
        {"reset", VendorRequest::reset},
        {"modem-ctrl", VendorRequest::modem_ctrl},
        {"flow-control", VendorRequest::flow_control},
        {"baud-rate", VendorRequest::baud_rate},
        {"data", VendorRequest::data},
        {"poll-modem-status", VendorRequest::poll_modem_status},
        {"event-char", VendorRequest::event_char},
        {"error-char", VendorRequest::error_char},
        {"latency-timer", VendorRequest::latency_timer},
        {"get-latency-timer", VendorRequest::get_latency_timer},
        {"bit-mode", VendorRequest::bit_mode},
        {"read-pins", VendorRequest::read_pins},
        {"read-eeprom", VendorRequest::read_eeprom},
    };
    return names;
}

}  // namespace

// Each 16-bit field is little-endian: bytes 0x01, 0x03 at positions 2-3 give value 0x0301, a
// string descriptor request for index 1.
UsbSetup parse_setup(std::span<const uint8_t, 8> b) {
    return {b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8),
            static_cast<uint16_t>(b[4] | b[5] << 8), static_cast<uint16_t>(b[6] | b[7] << 8)};
}

std::optional<VendorRequest> vendor_request_named(const std::string& name) {
    const auto it = request_names().find(name);
    if (it == request_names().end()) return std::nullopt;
    return it->second;
}

// Joins the names with ", " in the map's sorted order.
std::string vendor_request_names() {
    std::string names;
    for (const auto& [name, request] : request_names()) names += (names.empty() ? "" : ", ") + name;
    return names;
}

// The do-while always emits at least one packet, so an empty payload yields just the two status
// bytes. packet_size must exceed 2; packet_size() gives 512 or 64. Example: 100 bytes at 64-byte
// packets become 62 + 38 payload bytes, 104 bytes in all.
std::vector<uint8_t> frame_bulk_in(std::span<const uint8_t> payload, size_t packet_size) {
    const size_t per_packet = packet_size - 2;
    std::vector<uint8_t> out;
    size_t done = 0;
    do {
        const size_t n = std::min(per_packet, payload.size() - done);
        out.push_back(kModemStatus);
        out.push_back(kLineStatus);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(done),
                   payload.begin() + static_cast<std::ptrdiff_t>(done + n));
        // Only the last packet can be short.
        done += n;
    } while (done < payload.size());
    return out;
}

// chars_ gets one Chars per interface, so it is indexed like interfaces_. The FtInterface pointers
// are stored as given, and nothing here deletes them.
UsbFtdiDevice::UsbFtdiDevice(UsbIdentity identity, std::vector<FtInterface*> interfaces, int bus,
                             int address)
    : identity_(std::move(identity)),
      interfaces_(std::move(interfaces)),
      chars_(interfaces_.size()),
      bus_(bus),
      address_(address) {}

// Bus 1, address 5 gives /dev/bus/usb/001/005.
std::string UsbFtdiDevice::devnode() const {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", bus_, address_);
    return text;
}

// An 18-byte device descriptor is followed by the configuration block; standard_request splits
// them at byte 18. The device descriptor carries USB 2.0, class 0 and a 64-byte endpoint 0.
std::vector<uint8_t> UsbFtdiDevice::descriptors() const {
    const uint16_t packet = static_cast<uint16_t>(packet_size());
    std::vector<uint8_t> d = {18, kDescriptorDevice};
    put16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, kMaxPacketSize0});
    put16(d, kFtdiVendorId);
    put16(d, identity_.product_id);
    put16(d, identity_.bcd_device);
    d.insert(d.end(), {kStringManufacturer, kStringProduct, kStringSerial, 1});

    const auto count = static_cast<uint8_t>(interfaces_.size());
    d.insert(d.end(), {9, kDescriptorConfig});
    // wTotalLength counts 9 bytes for the configuration, plus one 9-byte interface and two 7-byte
    // endpoint descriptors per interface. Two interfaces give 9 + 2 * 23 = 55.
    put16(d, static_cast<uint16_t>(9 + count * (9 + 7 + 7)));
    // The fields are bNumInterfaces, configuration value 1, no configuration string, then the
    // attributes and power.
    d.insert(d.end(), {count, 1, 0, kConfigAttributes, kMaxPowerUnits});
    for (uint8_t i = 0; i < count; ++i) {
        // Interface i uses endpoints 0x81 + 2i (in) and 0x02 + 2i (out), as the chip does.
        d.insert(d.end(), {9, 4, i, 0, 2, 0xFF, 0xFF, 0xFF, kStringProduct});
        // Type 5 is an endpoint and attribute 2 marks it bulk, with wMaxPacketSize of 512 or 64
        // and interval 0. Interface 1 gets 0x83 in and 0x04 out.
        d.insert(d.end(), {7, 5, static_cast<uint8_t>(0x81 + 2 * i), 2});
        put16(d, packet);
        d.push_back(0);
        d.insert(d.end(), {7, 5, static_cast<uint8_t>(0x02 + 2 * i), 2});
        put16(d, packet);
        d.push_back(0);
    }
    return d;
}

// Writes the umockdev record: P, N and E lines in the head, then A lines for attributes, then an H
// line with the raw descriptors. A blank line ends the record.
std::string UsbFtdiDevice::sysfs_record() const {
    char head[256];
    std::snprintf(head, sizeof head,
                  "P: /devices/usb%d/%d-%d\n"
                  "N: bus/usb/%03d/%03d\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DEVNAME=/dev/bus/usb/%03d/%03d\n"
                  "E: BUSNUM=%03d\n"
                  "E: DEVNUM=%03d\n"
                  "E: PRODUCT=403/%x/%x\n",
                  bus_, bus_, address_, bus_, address_, bus_, address_, bus_, address_,
                  identity_.product_id, identity_.bcd_device);
    std::string record = head;
    // A sysfs attribute reads as its text and a newline; tools strip that last character.
    const auto attribute = [&](const char* name, const std::string& value) {
        // The value ends with the two characters backslash and n, and then the record line ends.
        record += std::string("A: ") + name + "=" + value + "\\n\n";
    };
    const auto hex = [](const char* format, unsigned value) {
        char text[16];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    attribute("busnum", std::to_string(bus_));
    attribute("devnum", std::to_string(address_));
    // USB device character nodes use major 189 and minor (bus - 1) * 128 + address - 1, so bus 1,
    // address 5 gives 189:4.
    attribute("dev", "189:" + std::to_string((bus_ - 1) * 128 + address_ - 1));
    attribute("version", " 2.00");
    attribute("speed", identity_.high_speed ? "480" : "12");
    attribute("idVendor", hex("%04x", kFtdiVendorId));
    attribute("idProduct", hex("%04x", identity_.product_id));
    attribute("bcdDevice", hex("%04x", identity_.bcd_device));
    attribute("bDeviceClass", "00");
    attribute("bDeviceSubClass", "00");
    attribute("bDeviceProtocol", "00");
    attribute("bMaxPacketSize0", std::to_string(kMaxPacketSize0));
    attribute("bNumConfigurations", "1");
    attribute("bConfigurationValue", "1");
    // The two-wide formats give " 2" for two interfaces and "80" for the attributes.
    attribute("bNumInterfaces", hex("%2u", static_cast<unsigned>(interfaces_.size())));
    attribute("bmAttributes", hex("%2x", kConfigAttributes));
    // 45 units of 2 mA read as "90mA".
    attribute("bMaxPower", std::to_string(2 * kMaxPowerUnits) + "mA");
    attribute("configuration", "");
    attribute("maxchild", "0");
    attribute("rx_lanes", "1");
    attribute("tx_lanes", "1");
    attribute("manufacturer", identity_.manufacturer);
    attribute("product", identity_.product);
    attribute("serial", identity_.serial);
    record += "H: descriptors=";
    // These are the same bytes standard_request serves, written as uppercase hex pairs.
    for (uint8_t byte : descriptors()) record += hex("%02X", byte);
    record += "\n\n";
    return record;
}

// Returns nothing for an out-of-range interface or a failed open. On success, that interface's
// event and error characters go back to zero and disabled.
std::optional<uint64_t> UsbFtdiDevice::claim(size_t interface) {
    if (interface >= interfaces_.size()) return std::nullopt;
    uint64_t session = 0;
    if (interfaces_[interface]->open(session) != kFtOk) return std::nullopt;
    chars_[interface] = Chars{};
    return session;
}

void UsbFtdiDevice::release(size_t interface, uint64_t session) {
    // An out-of-range interface is ignored.
    if (interface < interfaces_.size()) interfaces_[interface]->close(session);
}

std::vector<uint8_t> UsbFtdiDevice::string_descriptor(uint8_t index) const {
    // Language ID 0x0409, stored low byte first.
    if (index == 0) return {4, kDescriptorString, 0x09, 0x04};  // US English only
    const std::string* text = nullptr;
    if (index == kStringManufacturer) text = &identity_.manufacturer;
    if (index == kStringProduct) text = &identity_.product;
    if (index == kStringSerial) text = &identity_.serial;
    if (!text) return {};
    // At most 126 characters, so bLength 2 + 2 * 126 = 254 still fits in one byte. An unknown
    // index returns empty, which standard_request turns into a stall.
    const size_t chars = std::min<size_t>(text->size(), 126);
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * chars), kDescriptorString};
    // Each byte is widened to a 16-bit little-endian unit with a zero high byte.
    for (size_t i = 0; i < chars; ++i) put16(d, static_cast<uint8_t>((*text)[i]));
    return d;
}

// Dispatches on the type bits alone; the recipient bits are not examined.
UsbFtdiDevice::ControlResult UsbFtdiDevice::control(const UsbSetup& setup, std::span<uint8_t> data,
                                                    std::span<const uint64_t> sessions) {
    switch (setup.request_type & kTypeMask) {
        case kTypeStandard:
            return standard_request(setup, data);
        case kTypeVendor:
            return vendor_request(setup, data, sessions);
        default:
            return {.stalled = true};
    }
}

UsbFtdiDevice::ControlResult UsbFtdiDevice::standard_request(const UsbSetup& setup,
                                                             std::span<uint8_t> data) const {
    std::vector<uint8_t> answer;
    if (setup.request == kGetDescriptor) {
        const auto type = static_cast<uint8_t>(setup.value >> 8);
        const auto index = static_cast<uint8_t>(setup.value & 0xFF);
        const std::vector<uint8_t> all = descriptors();
        if (type == kDescriptorDevice) {
            // The configuration descriptor is served only for index 0, and it carries its
            // interface and endpoint descriptors with it.
            answer.assign(all.begin(), all.begin() + 18);
        } else if (type == kDescriptorConfig && index == 0) {
            answer.assign(all.begin() + 18, all.end());
        } else if (type == kDescriptorString) {
            answer = string_descriptor(index);
        }
        if (answer.empty()) return {.stalled = true};
    } else if (setup.request == kGetStatus) {
        answer = {0, 0};
    } else if (setup.request == kGetConfiguration) {
        answer = {1};
    } else if (setup.request_type & kDirectionIn) {
        return {.stalled = true};
    }
    // The answer is cut to the data stage the caller provides. A host reading only 9 bytes of the
    // configuration gets just its header, wTotalLength included.
    const size_t n = std::min(answer.size(), data.size());
    std::copy_n(answer.begin(), n, data.begin());
    return {.length = n};
}

UsbFtdiDevice::ControlResult UsbFtdiDevice::vendor_request(const UsbSetup& setup,
                                                           std::span<uint8_t> data,
                                                           std::span<const uint64_t> sessions) {
    const auto request = static_cast<VendorRequest>(setup.request);
    // A stall set by stall() wins over every other check, an invalid port included.
    if (stalled_.count(request)) return {.stalled = true};
    // wIndex names the interface: 1 for A, 2 for B.
    const size_t port = static_cast<size_t>(setup.index & 0xFF);
    // Port 0, or any port beyond the interface count, stalls.
    if (port < 1 || port > interfaces_.size()) return {.stalled = true};
    const size_t interface = port - 1;
    FtInterface& ft = *interfaces_[interface];
    // An interface missing from `sessions` is given session 0.
    const uint64_t session = interface < sessions.size() ? sessions[interface] : 0;
    Chars& chars = chars_[interface];
    // Most vendor requests carry their arguments in the two bytes of wValue.
    const auto low = static_cast<uint8_t>(setup.value & 0xFF);
    const auto high = static_cast<uint8_t>(setup.value >> 8);

    FtStatus status = kFtOk;
    std::vector<uint8_t> answer;
    switch (request) {
        case VendorRequest::reset:
            // Value 0 resets the device. Value 1 reads and discards exactly the count queued,
            // which empties the receive queue. Value 2 succeeds with no work, and any other value
            // stalls.
            if (setup.value == kResetSio) {
                status = ft.reset_device(session);
            } else if (setup.value == kPurgeRx) {
                uint32_t waiting = 0;
                status = ft.queue_status(session, waiting);
                std::vector<uint8_t> dropped;
                if (status == kFtOk && waiting > 0) status = ft.read(session, waiting, dropped, {});
            } else if (setup.value != kPurgeTx) {
                return {.stalled = true};
            }
            break;
        case VendorRequest::bit_mode:
            status = ft.set_bit_mode(session, low, high);
            break;
        case VendorRequest::latency_timer:
            status = ft.set_latency_timer(session, low);
            break;
        case VendorRequest::get_latency_timer:
            // Reads the model's current setting, with no session involved.
            answer = {ft.state().settings.latency_ms};
            break;
        case VendorRequest::flow_control:
            // The flow-control bits travel in the high byte of wIndex, the D2XX code's own.
            status = ft.set_flow_control(session, static_cast<uint16_t>(setup.index & 0xFF00), low,
                                         high);
            break;
        case VendorRequest::event_char:
            // set_chars takes both pairs at once, so the pair this request leaves alone comes from
            // chars_. That is why each interface keeps its own Chars.
            chars.event_char = low;
            chars.event_enable = high & 1;
            status = ft.set_chars(session, chars.event_char, chars.event_enable, chars.error_char,
                                  chars.error_enable);
            break;
        case VendorRequest::error_char:
            chars.error_char = low;
            chars.error_enable = high & 1;
            status = ft.set_chars(session, chars.event_char, chars.event_enable, chars.error_char,
                                  chars.error_enable);
            break;
        case VendorRequest::poll_modem_status:
            // The same fixed bytes that lead each bulk-in packet.
            answer = {kModemStatus, kLineStatus};
            break;
        case VendorRequest::read_pins:
            answer = {0xFF};
            break;
        case VendorRequest::read_eeprom:
            answer = {0xFF, 0xFF};  // a blank EEPROM word
            break;
        // Accepted with no effect and no data.
        case VendorRequest::modem_ctrl:
        case VendorRequest::baud_rate:
        case VendorRequest::data:
            break;
        // Any other request code, read as a VendorRequest byte, stalls.
        default:
            return {.stalled = true};
    }
    // A failing model call reports the device as gone rather than stalled, and any answer is
    // dropped.
    if (status != kFtOk) return {.gone = true};
    const size_t n = std::min(answer.size(), data.size());
    std::copy_n(answer.begin(), n, data.begin());
    return {.length = n};
}

// In endpoints 0x81, 0x83, ... map to (n - 1) / 2; out endpoints 0x02, 0x04, ... map to n / 2 - 1.
// So 0x83 and 0x04 both give 1. Endpoint number 0 is rejected by `valid` before the wrapped index
// matters; bits 4-6 are ignored.
std::optional<size_t> UsbFtdiDevice::interface_of_endpoint(uint8_t endpoint) const {
    const size_t number = endpoint & 0x0F;
    const size_t interface = (endpoint & kDirectionIn) ? (number - 1) / 2 : number / 2 - 1;
    const bool valid = (endpoint & kDirectionIn) ? number % 2 == 1 : number % 2 == 0 && number > 0;
    if (!valid || interface >= interfaces_.size()) return std::nullopt;
    return interface;
}

UsbFtdiDevice::BulkResult UsbFtdiDevice::bulk_out(size_t interface, uint64_t session,
                                                  std::span<const uint8_t> data) {
    BulkResult result;
    uint32_t accepted = 0;
    // The interface index is not checked here; it must come from interface_of_endpoint. `accepted`
    // may be less than data.size().
    if (interfaces_[interface]->write(session, data, accepted) != kFtOk) {
        result.gone = true;
        return result;
    }
    result.accepted = accepted;
    return result;
}

// The interface index is not checked here. Results: gone on a failed queue query, nothing while
// idle and the latency timer is running, and an empty result when room is below 2.
std::optional<UsbFtdiDevice::BulkResult> UsbFtdiDevice::bulk_in(size_t interface, uint64_t session,
                                                                size_t room, bool latency_expired) {
    FtInterface& ft = *interfaces_[interface];
    BulkResult result;
    uint32_t waiting = 0;
    if (ft.queue_status(session, waiting) != kFtOk) {
        result.gone = true;
        return result;
    }
    if (waiting == 0 && !latency_expired) return std::nullopt;
    const size_t packet = packet_size();
    if (room < 2) return result;
    const size_t whole_packets = room / packet;
    // Each whole packet carries packet - 2 payload bytes, and a trailing part carries its size
    // minus 2 when above 2. With a 64-byte packet and room 150: 2 * 62 + (22 - 2) = 144, framed as
    // 64 + 64 + 22 = 150 bytes.
    const size_t capacity =
        whole_packets * (packet - 2) + (room % packet > 2 ? room % packet - 2 : 0);
    std::vector<uint8_t> payload;
    // Capping at capacity keeps the framed bytes within room. With nothing waiting and the timer
    // expired, take is 0 and only the status bytes go back.
    const auto take = static_cast<uint32_t>(std::min<size_t>(waiting, capacity));
    if (take > 0 && ft.read(session, take, payload, {}) != kFtOk) {
        result.gone = true;
        return result;
    }
    result.bytes = frame_bulk_in(payload, packet);
    return result;
}

// Reads the model's setting directly; the index must be valid.
uint8_t UsbFtdiDevice::latency_ms(size_t interface) const {
    return interfaces_[interface]->state().settings.latency_ms;
}

}  // namespace ksim
