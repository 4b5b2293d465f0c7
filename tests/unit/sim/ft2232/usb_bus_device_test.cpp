// The emulated FTDI chip as a USB device: descriptors, the vendor requests reaching the right
// interface with the right settings, bulk endpoints, and the status bytes in front of every
// bulk-in packet.
#include "ft2232/usb_bus_device.h"

#include <gtest/gtest.h>

#include <deque>

#include "ft2232/ft_interface.h"
#include "sim_scripted_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixture claims both interfaces once, and every control request is given these sessions.
class SimUsbBusDeviceTest : public testing::Test {
  protected:
    void SetUp() override {
        for (size_t i = 0; i < 2; ++i) {
            const auto session = device.claim(i);
            ASSERT_TRUE(session);
            sessions.push_back(*session);
        }
    }

    // The request type follows the USB standard: 0xC0 (vendor, device to host) when a buffer is
    // passed, 0x40 (vendor, host to device) otherwise. wLength is the buffer size, so an OUT
    // request carries 0.
    ksim::UsbFtdiDevice::ControlResult vendor(uint8_t request, uint16_t value, uint16_t index,
                                              Bytes* in = nullptr) {
        Bytes none;
        Bytes& data = in ? *in : none;
        const ksim::UsbSetup setup{static_cast<uint8_t>(in ? 0xC0 : 0x40), request, value, index,
                                   static_cast<uint16_t>(data.size())};
        return device.control(setup, data, sessions);
    }

    void arrive(const Bytes& bytes) {
        {
            std::lock_guard guard(lock.mutex);
            peer_a.ready.insert(peer_a.ready.end(), bytes.begin(), bytes.end());
        }
        a.pump();
    }

    ksim::ChipLock lock;
    ScriptedPeer peer_a, peer_b;
    ksim::FtInterface a{lock, peer_a, ksim::kFt2232ProductId};
    ksim::FtInterface b{lock, peer_b, ksim::kFt2232ProductId};
    ksim::UsbFtdiDevice device{
        {ksim::kFt2232ProductId, 0x0700, true, "FTDI", "BOARD", "KX7"}, {&a, &b}, 1, 5};
    std::vector<uint64_t> sessions;
};

TEST_F(SimUsbBusDeviceTest, DescriptorsShowAnFt2232hWithTwoBulkInterfaces) {
    const Bytes d = device.descriptors();
    // The size is an 18-byte device descriptor, a 9-byte configuration and, for each of the two
    // interfaces, 9 + 2 * 7 = 23 bytes. Bytes 8..13 are vendor 0x0403, product 0x6010 and
    // bcdDevice 0x0700, each least significant byte first.
    ASSERT_EQ(d.size(), 18u + 9u + 2u * 23u);
    EXPECT_EQ((Bytes(d.begin() + 8, d.begin() + 14)), (Bytes{0x03, 0x04, 0x10, 0x60, 0x00, 0x07}));
    // Interface A: endpoints 0x81 and 0x02; interface B: 0x83 and 0x04; 512-byte packets.
    EXPECT_EQ(d[18 + 9 + 9 + 2], 0x81);
    // Endpoint descriptors follow each 9-byte interface descriptor at 7 bytes each; the address is
    // at offset 2 and the packet size at offsets 4 and 5.
    EXPECT_EQ(d[18 + 9 + 9 + 7 + 2], 0x02);
    EXPECT_EQ(d[18 + 9 + 23 + 9 + 2], 0x83);
    EXPECT_EQ(d[18 + 9 + 23 + 9 + 7 + 2], 0x04);
    EXPECT_EQ(d[18 + 9 + 9 + 4] | d[18 + 9 + 9 + 5] << 8, 512);
    EXPECT_EQ(device.devnode(), "/dev/bus/usb/001/005");
    EXPECT_NE(device.sysfs_record().find("E: DEVNAME=/dev/bus/usb/001/005\n"), std::string::npos);
    EXPECT_EQ((Bytes(d.begin() + 18 + 7, d.begin() + 18 + 9)), (Bytes{0x80, 45}));  // 90 mA

    Bytes serial(64);
    // GET_DESCRIPTOR for string 3 in language 0x0409 returns 8 bytes: the length, type 3, then
    // "KX7" in UTF-16LE.
    const auto r = device.control({0x80, 0x06, 0x0303, 0x0409, 64}, serial, sessions);
    ASSERT_EQ(r.length, 8u);
    EXPECT_EQ(Bytes(serial.begin(), serial.begin() + 8), (Bytes{8, 3, 'K', 0, 'X', 0, '7', 0}));
}

// Attribute files read as a real sysfs serves them, ending in a newline (umockdev's "\n"), and
// agree with the descriptors.
TEST_F(SimUsbBusDeviceTest, SysfsAttributesEndInANewlineAsTheKernelWritesThem) {
    const std::string record = device.sysfs_record();
    for (const char* line :
         {"A: manufacturer=FTDI\\n\n", "A: product=BOARD\\n\n", "A: serial=KX7\\n\n",
          "A: busnum=1\\n\n", "A: devnum=5\\n\n", "A: idVendor=0403\\n\n", "A: idProduct=6010\\n\n",
          "A: bcdDevice=0700\\n\n", "A: speed=480\\n\n", "A: bNumInterfaces= 2\\n\n",
          "A: bmAttributes=80\\n\n", "A: bMaxPower=90mA\\n\n", "A: bMaxPacketSize0=64\\n\n",
          "A: version= 2.00\\n\n"}) {
        EXPECT_NE(record.find(line), std::string::npos) << line;
    }
    size_t attributes = 0;
    // Each attribute line starts after "\nA: ". Its value must end with the two characters
    // backslash and n, and at least 20 such lines must exist.
    for (size_t at = record.find("\nA: "); at != std::string::npos;
         at = record.find("\nA: ", at + 1)) {
        ++attributes;
        const size_t end = record.find('\n', at + 1);
        EXPECT_EQ(record.substr(end - 2, 2), "\\n") << record.substr(at + 1, end - at - 1);
    }
    EXPECT_GE(attributes, 20u);
}

TEST_F(SimUsbBusDeviceTest, VendorRequestsReachTheInterfaceNamedByTheIndex) {
    // The low byte of the index names the interface (1 = A, 2 = B). The value 0x40FF carries mode
    // 0x40 in its high byte and mask 0xFF in its low byte.
    EXPECT_FALSE(vendor(0x0B, 0x40FF, 1).stalled);       // bit mode 0x40, mask 0xFF on A
    EXPECT_FALSE(vendor(0x09, 1, 2).stalled);            // latency timer 1 ms on B
    // For flow control, the index high byte 0x01 gives 0x0100, and the value's low and high bytes
    // give xon 0x11 and xoff 0x13.
    EXPECT_FALSE(vendor(0x02, 0x1311, 0x0101).stalled);  // RTS/CTS on A, xon 0x11, xoff 0x13
    const auto sa = a.state().settings;
    const auto sb = b.state().settings;
    EXPECT_EQ(sa.bit_mode, ksim::kModeSyncFifo);
    EXPECT_EQ(sa.bit_mask, 0xFF);
    EXPECT_EQ(sb.bit_mode, ksim::kModeReset);
    EXPECT_EQ(sb.latency_ms, 1);
    // A's latency was not set and keeps 16 ms.
    EXPECT_EQ(sa.latency_ms, 16);
    EXPECT_EQ(sa.flow_control, 0x0100);
    EXPECT_EQ(sa.xon, 0x11);
    EXPECT_EQ(sa.xoff, 0x13);

    Bytes latency(1);
    EXPECT_EQ(vendor(0x0A, 0, 2, &latency).length, 1u);
    EXPECT_EQ(latency[0], 1);
}

TEST_F(SimUsbBusDeviceTest, StallsWhatAChipWouldRefuse) {
    struct Case {
        const char* name;
        uint8_t request;
        uint16_t index;
    };
    const Case cases[] = {
        {"no interface 0", 0x0B, 0},
        {"no interface C", 0x0B, 3},
        {"unknown request", 0x42, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(vendor(c.request, 0, c.index).stalled);
    }
    // After stall(bit_mode), only that request is refused: A stays in reset mode, and the latency
    // request still passes.
    device.stall(ksim::VendorRequest::bit_mode);
    EXPECT_TRUE(vendor(0x0B, 0x40FF, 1).stalled);
    EXPECT_EQ(a.state().settings.bit_mode, ksim::kModeReset);
    EXPECT_FALSE(vendor(0x09, 1, 1).stalled);
}

TEST_F(SimUsbBusDeviceTest, BulkEndpointsMapToTheirInterfaces) {
    struct Case {
        uint8_t endpoint;
        std::optional<size_t> interface;
    };
    // Only 0x81 and 0x02 (A) and 0x83 and 0x04 (B) map to an interface; other directions and
    // numbers give none.
    const Case cases[] = {{0x81, 0},  {0x02, 0},  {0x83, 1},  {0x04, 1}, {0x01, {}},
                          {0x82, {}}, {0x85, {}}, {0x06, {}}, {0x00, {}}};
    for (const Case& c : cases) {
        EXPECT_EQ(device.interface_of_endpoint(c.endpoint), c.interface)
            << std::hex << int{c.endpoint};
    }
    const Bytes out = {1, 2, 3};
    EXPECT_EQ(device.bulk_out(1, sessions[1], out).accepted, 3u);
    EXPECT_EQ(peer_b.received, out);
    EXPECT_TRUE(peer_a.received.empty());
}

TEST_F(SimUsbBusDeviceTest, BulkInLeadsEveryPacketWithTheStatusBytes) {
    // With no data, bulk_in returns nothing while the flag is false. With it true, the answer is a
    // packet of only the two status bytes.
    EXPECT_FALSE(device.bulk_in(0, sessions[0], 65536, false));  // nothing yet, timer running
    const auto idle = device.bulk_in(0, sessions[0], 65536, true);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->bytes, (Bytes{ksim::kModemStatus, ksim::kLineStatus}));

    Bytes payload(1200);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    arrive(payload);
    // Room for two packets only: 2 x 510 data bytes come, the rest stays in the chip.
    const auto first = device.bulk_in(0, sessions[0], 1024, false);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->bytes.size(), 1024u);
    for (size_t packet : {0u, 512u}) {
        EXPECT_EQ(first->bytes[packet], ksim::kModemStatus);
        EXPECT_EQ(first->bytes[packet + 1], ksim::kLineStatus);
    }
    EXPECT_EQ(Bytes(first->bytes.begin() + 2, first->bytes.begin() + 512),
              Bytes(payload.begin(), payload.begin() + 510));
    EXPECT_EQ(Bytes(first->bytes.begin() + 514, first->bytes.end()),
              Bytes(payload.begin() + 510, payload.begin() + 1020));
    const auto rest = device.bulk_in(0, sessions[0], 65536, false);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->bytes.size(), 2u + 180u);
}

// Unplugging A marks every transfer on it as gone, including control requests, and the interface
// can no longer be claimed.
TEST_F(SimUsbBusDeviceTest, AnUnpluggedChipEndsEveryTransfer) {
    a.unplug();
    EXPECT_TRUE(device.bulk_out(0, sessions[0], Bytes{1}).gone);
    const auto in = device.bulk_in(0, sessions[0], 512, true);
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->gone);
    EXPECT_TRUE(vendor(0x0B, 0x40FF, 1).gone);
    EXPECT_FALSE(device.claim(0));
}

}  // namespace
