// The EPCS programmer against a small flash behind a fake port: the pages and bytes it
// programs, the geometry by silicon ID, the read-back verification, the bounded busy wait, a
// stop between pages, and the pins handed back to the FPGA whatever happens.
#include "velk/firmware/flash_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>

#include "thrown_by.h"
#include "velk/util/sleep.h"

namespace {

using Bytes = std::vector<BYTE>;

// An EPCS behind the pins: write-enable latch, AND programming, sector erase, reads, IDs.
class FakeFlash : public FlashPort {
  public:
    // Memory starts at 0x00 rather than erased 0xFF, so that programming, which only clears bits,
    // lands correctly only on sectors erased first. The default 2 MiB matches the EPCS16 capacity
    // the tests expect from silicon ID 0x14.
    explicit FakeFlash(BYTE silicon_id, BYTE device_id = 0xFF, size_t bytes = 2 * 1024 * 1024)
        : silicon_id(silicon_id), device_id(device_id), memory(bytes, 0x00) {}

    // Every call is kept in order, so tests can inspect the last one (the hand-back) and the
    // second one (the FPGA held off).
    void set_pins(BYTE values, BYTE directions) override { pins.push_back({values, directions}); }
    BYTE read_pins() override { return 0x60; }
    void set_high_pins(bool high) override { high_pins.push_back(high); }

    // The first byte selects the instruction, and bytes 1 to 3 give a 24-bit big-endian address.
    // Bytes clocked back default to 0xFF, as for a pin with nothing driving it.
    Bytes transfer(std::span<const BYTE> instruction, size_t read_count) override {
        const Bytes in(instruction.begin(), instruction.end());
        instructions.push_back(in);
        const auto address = [&] {
            // For example {0x02, 0x00, 0x01, 0x00} gives 0x000100 = 256. It is only called for
            // instructions that carry an address, and at() throws if fewer than four bytes came.
            return size_t{in.at(1)} << 16 | size_t{in.at(2)} << 8 | in.at(3);
        };
        Bytes answer(read_count, 0xFF);
        switch (in.at(0)) {
            // Sets the latch that the next erase or page program needs and then clears.
            case 0x06:
                write_enabled = true;
                break;
            // The count drops before it is tested, so with busy_after_write = 2 the first status
            // read after a write finds 1 (0x01, busy) and the second finds 0 (0x00, ready).
            case 0x05:
                if (busy_reads_left > 0) --busy_reads_left;
                answer.assign(read_count, busy_reads_left > 0 ? 0x01 : 0x00);
                break;
            case 0xAB:
                answer.assign(read_count, silicon_id);
                break;
            case 0x9F:
                answer.assign(read_count, device_id);
                break;
            // Without the latch nothing is erased. Either way the latch clears and the busy count
            // restarts. The address is used as given, not rounded down to a sector start.
            case 0xD8:
                if (write_enabled)
                    std::fill_n(memory.begin() + static_cast<std::ptrdiff_t>(address()),
                                sector_size, 0xFF);
                write_enabled = false;
                busy_reads_left = busy_after_write;
                break;
            // Records the page (address and data length, less the 4 header bytes) only when the
            // latch was set. Each data byte is ANDed into memory, so bits only go from 1 to 0. The
            // stuck byte is ANDed with 0xFF and keeps whatever it held.
            case 0x02:
                if (write_enabled) {
                    pages.push_back({address(), in.size() - 4});
                    for (size_t i = 4; i < in.size(); ++i) {
                        const size_t at = address() + i - 4;
                        memory.at(at) &= (stuck_at && *stuck_at == at) ? 0xFF : in[i];
                    }
                }
                write_enabled = false;
                busy_reads_left = busy_after_write;
                break;
            // Copies read_count bytes from the address. Reading past the end of memory throws from
            // at().
            case 0x03:
                for (size_t i = 0; i < read_count; ++i) answer[i] = memory.at(address() + i);
                break;
            default:
                break;
        }
        return answer;
    }

    BYTE silicon_id;
    BYTE device_id;
    Bytes memory;
    // Fixed whatever the ID says: the 2 MiB default holds 2097152 / 65536 = 32 sectors.
    size_t sector_size = 65536;
    bool write_enabled = false;
    int busy_after_write = 2;  // status reads that still find the flash busy
    // Starts at 0, so status reads before any write find the flash ready.
    int busy_reads_left = 0;
    std::optional<size_t> stuck_at;  // a byte that never programs
    std::vector<std::pair<BYTE, BYTE>> pins;
    std::vector<bool> high_pins;
    std::vector<Bytes> instructions;
    std::vector<std::pair<size_t, size_t>> pages;  // address, bytes
};

class FlashMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The programmer's sleeps go to a hook that does nothing; TearDown removes it again with
        // nullptr.
        velk::set_sleep_hook([](unsigned) {});
        // A folder per test, named after the test, so images of different tests never meet.
        // TearDown removes it.
        dir = std::filesystem::path(::testing::TempDir()) /
              (std::string("flash_memory_test_") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        velk::set_sleep_hook(nullptr);
        std::filesystem::remove_all(dir);
    }
    std::string image(const std::string& name, const Bytes& bytes) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Bytes 0, 1, 2, …, wrapping after 255 because BYTE holds 8 bits.
    static Bytes counting(size_t n) {
        Bytes bytes(n);
        std::iota(bytes.begin(), bytes.end(), BYTE{0});
        return bytes;
    }
    // The FPGA got the flash back: chip select high, FPGA enabled, not held off, inputs in.
    static void expect_handed_back(const FakeFlash& flash) {
        // An ASSERT inside a helper returns only from the helper, not from the calling test.
        ASSERT_FALSE(flash.pins.empty());
        const auto [values, directions] = flash.pins.back();
        EXPECT_EQ(directions, 0x93);
        EXPECT_EQ(values & 0x10, 0x10);
        EXPECT_EQ(values & 0x80, 0);
        EXPECT_EQ(values & 0x08, 0x08);
        EXPECT_EQ(flash.high_pins.size(), 11u);
    }
    // Counts instructions by their first byte, the instruction code.
    int count(const FakeFlash& flash, BYTE instruction) {
        int n = 0;
        for (const Bytes& i : flash.instructions) n += i.at(0) == instruction ? 1 : 0;
        return n;
    }

    std::filesystem::path dir;
};

TEST_F(FlashMemoryTest, BitsAreReversedInEveryByte) {
    const std::vector<std::pair<BYTE, BYTE>> cases = {{0x01, 0x80}, {0xA5, 0xA5}, {0x0F, 0xF0},
                                                      {0x00, 0x00}, {0xFF, 0xFF}, {0x12, 0x48}};
    // Example: 0x12 = 00010010 reads backwards as 01001000 = 0x48, while 0xA5 is its own mirror
    // image.
    for (const auto& [in, out] : cases) EXPECT_EQ(reverse_bits(in), out) << int{in};
}

TEST_F(FlashMemoryTest, ProgramsWholePagesAndVerifiesTheFlash) {
    FakeFlash flash(0x14);
    FlashMemory memory(flash);
    const Bytes file = counting(1000);
    memory.upload_firmware(image("new.rpd", file));

    EXPECT_EQ(flash.pages, (std::vector<std::pair<size_t, size_t>>{
                               {0, 256}, {256, 256}, {512, 256}, {768, 232}}));
    for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(flash.memory[i], reverse_bits(file[i])) << i;
    // Every sector of the EPCS16 is erased first, each after a write enable.
    EXPECT_EQ(count(flash, 0xD8), 32);
    // One write enable per sector erase and one per page.
    EXPECT_EQ(count(flash, 0x06), 32 + 4);
    size_t last_erase = 0;
    size_t first_program = flash.instructions.size();
    for (size_t i = 0; i < flash.instructions.size(); ++i) {
        if (flash.instructions[i][0] == 0xD8) last_erase = i;
        if (flash.instructions[i][0] == 0x02) first_program = std::min(first_program, i);
    }
    // The last erase comes before the first page program, so every sector is erased before any
    // page is programmed.
    EXPECT_LT(last_erase, first_program);
    // The read-back covers the file.
    EXPECT_EQ(count(flash, 0x03), 1);
    EXPECT_EQ(memory.capacity(), 2097152u);
    expect_handed_back(flash);
    // The FPGA was held off the flash before the first instruction.
    ASSERT_GE(flash.pins.size(), 2u);
    // The second pin setting is the one that holds the FPGA off, made before any instruction goes
    // out.
    EXPECT_EQ(flash.pins[1].first & 0x90, 0x80);
}

TEST_F(FlashMemoryTest, SiliconIdGivesTheGeometry) {
    struct Case {
        BYTE silicon_id;
        BYTE device_id;
        uint64_t capacity;
        uint32_t sector;
    };
    const std::vector<Case> cases = {
        {0x10, 0xFF, 131072, 32768},  {0x12, 0xFF, 524288, 65536},    {0x14, 0xFF, 2097152, 65536},
        {0x16, 0xFF, 8388608, 65536}, {0xFF, 0x18, 16777216, 262144},
    };
    for (const Case& c : cases) {
        // 16 bytes of memory suffice, since only ID instructions are sent. The last case reads
        // 0xFF as silicon ID and sets the geometry by the device ID 0x18.
        FakeFlash flash(c.silicon_id, c.device_id, 16);
        FlashMemory memory(flash);
        memory.set_flash_type(memory.get_silicon_id());
        EXPECT_EQ(memory.capacity(), c.capacity) << int{c.silicon_id};
        EXPECT_EQ(memory.sector_size(), c.sector) << int{c.silicon_id};
    }
    // IDs that match no known part make get_silicon_id throw; only the start of the message is
    // checked.
    FakeFlash unknown(0x33, 0x44, 16);
    FlashMemory memory(unknown);
    EXPECT_NE(thrown_by([&] {
                  memory.get_silicon_id();
              }).find("Unable to obtain FPGA Flash silicon ID. Please, contact us ("),
              std::string::npos);
}

TEST_F(FlashMemoryTest, FileLargerThanTheFlashIsRefusedBeforeAnythingIsErased) {
    {
        FakeFlash flash(0x14);
        FlashMemory memory(flash);
        // 2097153 is one byte over the EPCS16's 2097152, and the file is refused before any erase.
        EXPECT_EQ(thrown_by([&] { memory.upload_firmware(image("big.rpd", Bytes(2097153))); }),
                  "Firmware file seems too large. It does not fit into the detected flash "
                  "memory.");
        EXPECT_EQ(count(flash, 0xD8), 0);
        expect_handed_back(flash);
    }
    FakeFlash flash(0x14);
    FlashMemory memory(flash);
    memory.upload_firmware(image("full.rpd", Bytes(2097152, 0x5A)));
    // A file of exactly the capacity is accepted: 2097152 / 256 = 8192 full pages.
    EXPECT_EQ(flash.pages.size(), 8192u);
    EXPECT_EQ(flash.memory.back(), reverse_bits(0x5A));
}

TEST_F(FlashMemoryTest, ByteThatDoesNotProgramFailsTheVerification) {
    FakeFlash flash(0x14);
    // Byte 261 = 0x105 lies in the second page. 0x01 reversed is 0x80, while the erased byte stays
    // 0xFF, which the message quotes.
    flash.stuck_at = 261;
    FlashMemory memory(flash);
    EXPECT_EQ(thrown_by([&] { memory.upload_firmware(image("new.rpd", Bytes(600, 0x01))); }),
              "Flash verification failed at address 0x000105: wrote 0x80, read back 0xff");
    expect_handed_back(flash);
}

TEST_F(FlashMemoryTest, FlashThatStaysBusyEndsTheRunAfterItsBound) {
    FakeFlash flash(0x14);
    // The status never shows ready, so the very first erase's wait runs out and ends the upload.
    flash.busy_after_write = 1'000'000;
    FlashMemory memory(flash);
    EXPECT_EQ(thrown_by([&] { memory.upload_firmware(image("new.rpd", Bytes(600))); }),
              "The flash stayed busy for more than 12000 ms (status 0x01)");
    // One erase was tried, then about one status read per millisecond of the bound.
    EXPECT_EQ(count(flash, 0xD8), 1);
    // Within 10 of 12000 status reads.
    EXPECT_NEAR(count(flash, 0x05), 12000, 10);
    expect_handed_back(flash);
}

TEST_F(FlashMemoryTest, StopBetweenPagesHandsTheFlashBack) {
    FakeFlash flash(0x14);
    FlashMemory memory(flash);
    int asked = 0;
    // Past the 32 sectors, two pages go through before the stop.
    memory.stop_request = [&] { return ++asked > 34 ? std::string("SIGINT") : std::string(); };
    memory.upload_firmware(image("new.rpd", Bytes(5000, 0x77)));
    // The stop is recorded rather than thrown, and no read-back follows.
    EXPECT_EQ(memory.interruption, "SIGINT");
    EXPECT_EQ(flash.pages.size(), 2u);
    EXPECT_EQ(count(flash, 0x03), 0);
    expect_handed_back(flash);
}

TEST_F(FlashMemoryTest, WrongExtensionIsRefused) {
    FakeFlash flash(0x14);
    FlashMemory memory(flash);
    EXPECT_EQ(thrown_by([&] { memory.load_firmware(image("new.rbf", Bytes(10))); }),
              "Doesn't seem to be an rpd file");
    // The extension check is case-sensitive: ".RPD" is refused like ".rbf".
    EXPECT_EQ(thrown_by([&] { memory.load_firmware(image("new.RPD", Bytes(10))); }),
              "Doesn't seem to be an rpd file");
}

}  // namespace
