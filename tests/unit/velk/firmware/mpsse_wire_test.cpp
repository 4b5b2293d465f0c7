// The firmware paths' bytes on channel B, against the scripted D2XX backend: an EPCS
// instruction as one MPSSE write (with and without read-back), and an .rbf bitstream clocked
// straight into the FPGA in 0x19 commands of at most 65001 bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_d2xx.h"
#include "ft_node.h"
#include "thrown_by.h"
#include "velk/firmware/mpsse_flash_port.h"
#include "velk/usb/ftdi_channel.h"

namespace {

using Bytes = std::vector<BYTE>;

class MpsseWireTest : public ::testing::Test {
  protected:
    // The channel is opened first, then the D2XX calls of the opening are cleared, so each test
    // sees only its own.
    void SetUp() override {
        channel.open();
        fake().calls.clear();
        dir = std::filesystem::path(::testing::TempDir()) /
              (std::string("mpsse_wire_test_") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    FakeD2xx& fake() { return scope.fake(); }
    std::string file(const std::string& name, size_t size) {
        const std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary);
        // Byte i is i × 7 cut to 8 bits, so the content does not repeat with a short period.
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
        return path;
    }
    // The 0x19 commands in what was written: their length fields and data sizes.
    std::vector<std::pair<unsigned, size_t>> bitstream_commands() {
        // Walks the written bytes as MPSSE commands. 0x19 carries a little-endian length field
        // holding the data count minus one, then the data. 0x81 is one byte, and any other command
        // is taken as three bytes long.
        std::vector<std::pair<unsigned, size_t>> commands;
        const Bytes& w = fake().written;
        for (size_t i = 0; i + 2 < w.size();) {
            if (w[i] == 0x19) {
                const unsigned field = w[i + 1] | unsigned{w[i + 2]} << 8;
                // Example: a field of 0xFDE8 = 65000 means 65001 data bytes follow.
                commands.push_back({field, field + 1});
                i += 3 + field + 1;
            } else {
                i += w[i] == 0x81 ? 1 : 3;
            }
        }
        return commands;
    }

    FakeD2xxScope scope;
    // Index 1 is channel B of the board node.
    FTDI2XXChannel channel{make_node("KX7B", "Kestrelix B", 0x2b), 1};
    std::filesystem::path dir;
};

TEST_F(MpsseWireTest, InstructionWithoutReadBackRaisesTheChipSelectInTheSameWrite) {
    MpsseFlashPort port(channel);
    port.set_pins(0x88, 0x9B);
    // Clears what set_pins wrote, so only the transfer's bytes are compared.
    fake().written.clear();
    fake().calls.clear();
    const Bytes page = [] {
        Bytes p = {0x02, 0x00, 0x01, 0x00};
        p.resize(4 + 256, 0x5A);
        return p;
    }();
    port.transfer(page, 0);
    // 0x11 with length 0x0103 = 259 clocks 260 bytes out: the 4-byte instruction and the 256-byte
    // page. With 6 bytes before the instruction and 4 after it, the page totals 6 + 260 + 4 = 270.
    Bytes expected = {0x80, 0x80, 0x9B, 0x11, 0x03, 0x01};
    expected.insert(expected.end(), page.begin(), page.end());
    expected.insert(expected.end(), {0x80, 0x88, 0x9B, 0x87});
    EXPECT_EQ(fake().written, expected);
    // A page is one USB write of 270 bytes.
    EXPECT_EQ(fake().count_calls("Write"), 1);
    EXPECT_EQ(expected.size(), 270u);
}

TEST_F(MpsseWireTest, InstructionWithReadBackClocksTheAnswerIn) {
    MpsseFlashPort port(channel);
    port.set_pins(0x88, 0x9B);
    fake().written.clear();
    // Stands in for the flash: the instruction write, which has 0x11 at index 3, is answered with
    // the two bytes the read-back expects.
    fake().on_write = [this](const Bytes& bytes) {
        if (bytes.size() > 4 && bytes[3] == 0x11) fake().reply({0x14, 0x99});
    };
    EXPECT_EQ(port.transfer(Bytes{0xAB, 0, 0, 0}, 2), (Bytes{0x14, 0x99}));
    // 0x24 0x01 0x00 clocks in 0x0001 + 1 = 2 bytes. 0x87 sends them back before the pins are
    // restored.
    EXPECT_EQ(fake().written, (Bytes{0x80, 0x80, 0x9B, 0x11, 0x03, 0x00, 0xAB, 0, 0, 0, 0x24, 0x01,
                                     0x00, 0x87, 0x80, 0x88, 0x9B}));
}

TEST_F(MpsseWireTest, DirectBitstreamIsSentInCommandsOfAtMost65001Bytes) {
    // Answers a lone pin read (0x81) with 0x60 during the upload.
    fake().on_write = [this](const Bytes& bytes) {
        if (bytes == Bytes{0x81}) fake().reply({0x60});
    };
    struct Case {
        size_t size;
        std::vector<std::pair<unsigned, size_t>> commands;
    };
    // 65001 bytes still fit one command (field 0xFDE8). 65002 needs a second command whose field 0
    // carries one byte.
    const std::vector<Case> cases = {
        {20000, {{19999, 20000}}},
        {65001, {{0xFDE8, 65001}}},
        {65002, {{0xFDE8, 65001}, {0, 1}}},
    };
    for (const Case& c : cases) {
        fake().written.clear();
        const std::string path = file("fw" + std::to_string(c.size) + ".rbf", c.size);
        EXPECT_GT(channel.upload_firmware(path), 0) << c.size;
        EXPECT_EQ(bitstream_commands(), c.commands) << c.size;
        const Bytes& w = fake().written;
        ASSERT_GE(w.size(), 12u);
        // Set-up before the data, the pins released and the high byte pulsed after it.
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), (Bytes{0x80, 0x01, 0xE7, 0x82, 0x00, 0x00}));
        EXPECT_EQ(Bytes(w.end() - 3, w.end()), (Bytes{0x82, 0xFF, 0xFF}));
    }
}

TEST_F(MpsseWireTest, DirectPathRefusesWhatIsNotABitstream) {
    struct Case {
        std::string name;
        size_t size;
        std::string message;
    };
    const std::string small =
        "Firmware file seems too small. Are you sure it's an compressed bitstream for EP3C5?";
    const std::vector<Case> cases = {
        {"fw.RBF", 30000, "Doesn't seem to be an rbf file"},
        {"fw.rpd", 30000, "Doesn't seem to be an rbf file"},
        {"fw.rbf", 19999, small},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrown_by([&] { channel.upload_firmware(file(c.name, c.size)); }), c.message)
            << c.name;
    // A missing file gives the same too-small message as a short one.
    EXPECT_EQ(thrown_by([&] { channel.upload_firmware((dir / "missing.rbf").string()); }), small);
    // No refusal writes anything to the channel.
    EXPECT_EQ(fake().count_calls("Write"), 0);
}

}  // namespace
