// The EPCS flash against its datasheet: the write enable latch, programming that only clears
// bits and wraps within the page, erase, the busy time in emulated time, status polling, the
// identification answers of each device and the program and erase faults.
#include "flash/epcs_flash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;

// Each test gets its own flash and clock, and host_now is the clock's only time source, so busy
// periods end only when a test calls advance; no real time passes in these tests.
class SimEpcsFlash : public testing::Test {
  protected:
    // The members are built in declaration order (host_now, clock, flash), so clock already exists
    // when flash is given it. The device name must be one that find_epcs_device knows, since its
    // result is dereferenced without a check.
    explicit SimEpcsFlash(const char* device = "EPCS16")
        : flash(*ksim::find_epcs_device(device), clock) {}

    // One transaction: `out` clocked in, then `reads` bytes clocked out (the data input high).
    Bytes transact(const Bytes& out, size_t reads = 0) {
        // Instructions take effect only when the chip select rises (see the last fixture test), so
        // every helper runs one whole select-to-deselect transaction.
        flash.select();
        for (const uint8_t b : out) flash.exchange(b);
        Bytes in;
        for (size_t i = 0; i < reads; ++i) in.push_back(flash.exchange(0xFF));
        flash.deselect();
        return in;
    }
    Bytes read(uint32_t address, size_t n) {
        // The 24-bit address goes most significant byte first; for example 0x1F0 is sent as 0x00,
        // 0x01, 0xF0.
        return transact({0x03, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)}, n);
    }
    void program(uint32_t address, const Bytes& data) {
        Bytes out{0x02, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
        out.insert(out.end(), data.begin(), data.end());
        transact(out);
    }
    void erase(uint32_t address) {
        transact({0xD8, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)});
    }
    // The status byte as the tests read it: 0x02 is the write enable latch and 0x01 is busy, so
    // 0x03 means busy with the latch still set.
    uint8_t status() { return transact({0x05}, 1)[0]; }
    void advance(microseconds us) { host_now += us; }

    std::chrono::steady_clock::time_point host_now{};
    ksim::EmulatedClock clock{1, [this] { return host_now; }, {}};
    ksim::EpcsFlash flash;
};

// Programming ANDs new data into old: 0xF0 then 0x3C leaves 0x30, and 0x0F then 0xFF leaves 0x0F.
TEST_F(SimEpcsFlash, ProgramNeedsWriteEnableAndOnlyClearsBits) {
    program(0x10, {0x00});
    EXPECT_EQ(read(0x10, 1), Bytes{0xFF});
    EXPECT_EQ(status(), 0);

    transact({0x06});
    EXPECT_EQ(status(), 0x02);
    transact({0x04});
    EXPECT_EQ(status(), 0x00);  // write disable clears the latch again

    transact({0x06});
    program(0x10, {0xF0, 0x0F});
    // 1500 us is the program busy time checked in the next test; without it the next instructions
    // would be ignored.
    advance(microseconds(1500));
    // A finished program clears the latch, so each program needs a fresh write enable.
    transact({0x06});
    program(0x10, {0x3C, 0xFF});
    advance(microseconds(1500));
    EXPECT_EQ(read(0x10, 2), (Bytes{0x30, 0x0F}));
}

// The device stays busy until exactly 1500 us for a program and 2,000,000 us for an erase. While
// busy only status is obeyed, so the read and the write disable below have no effect.
TEST_F(SimEpcsFlash, BusyForTheTypicalTimeAndOnlyStatusObeyedMeanwhile) {
    transact({0x06});
    program(0x100, {0x12});
    // Status reads repeat while clocked; the latch stays set until the end.
    EXPECT_EQ(transact({0x05}, 3), (Bytes{0x03, 0x03, 0x03}));
    EXPECT_EQ(read(0x100, 1), Bytes{0xFF});  // ignored while busy
    transact({0x04});                        // ignored: the latch stays
    advance(microseconds(1499));
    // One microsecond short of the program time, the device is still busy and the latch is still
    // set.
    EXPECT_EQ(status(), 0x03);
    advance(microseconds(1));
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(read(0x100, 1), Bytes{0x12});

    transact({0x06});
    erase(0x100);
    advance(microseconds(1'999'999));
    EXPECT_EQ(status() & 0x01, 0x01);
    advance(microseconds(1));
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(read(0x100, 1), Bytes{0xFF});
}

// Pages are 256 bytes. 32 bytes from 0x1F0 fill 0x1F0..0x1FF, then wrap to the start of the same
// page at 0x100..0x10F rather than going on to 0x200.
TEST_F(SimEpcsFlash, ProgramWrapsWithinThePageAndTheLastBytesWin) {
    Bytes data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    transact({0x06});
    program(0x1F0, data);
    advance(microseconds(1500));
    EXPECT_EQ(read(0x1F0, 16), Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(read(0x100, 16), Bytes(data.begin() + 16, data.end()));
    EXPECT_EQ(read(0x200, 1), Bytes{0xFF});  // the next page untouched

    // 300 bytes into page 0x300: byte 256 lands on offset 0 and, as the later byte, replaces byte
    // 0 instead of being ANDed with it; byte 299 lands on offset 299 - 256 = 43.
    Bytes long_data(300, 0xFF);
    long_data[0] = 0x00;    // replaced by byte 256, which lands on the same offset
    long_data[299] = 0x00;  // offset 43
    transact({0x06});
    program(0x300, long_data);
    advance(microseconds(1500));
    EXPECT_EQ(read(0x300, 1), Bytes{0xFF});
    EXPECT_EQ(read(0x300 + 43, 1), Bytes{0x00});
}

// Any address inside a sector erases the whole sector, so sector + 0x1234 clears only sector 1.
// Its neighbours sector - 1 and 2 * sector keep their 0x00.
TEST_F(SimEpcsFlash, EraseFillsOneSectorAndReadsWrapAtTheEnd) {
    const uint32_t sector = flash.device().sector_bytes();
    const uint32_t end = flash.device().capacity();
    for (const uint32_t address : {sector - 1, sector, 2 * sector, end - 1}) {
        transact({0x06});
        program(address, {0x00});
        advance(microseconds(1500));
    }
    transact({0x06});
    erase(sector + 0x1234);
    advance(microseconds(2'000'000));
    EXPECT_EQ(read(sector - 1, 2), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(read(2 * sector, 1), Bytes{0x00});
    // A read that runs past the last byte continues at address 0, which was never programmed and
    // reads 0xFF.
    EXPECT_EQ(read(end - 1, 2), (Bytes{0x00, 0xFF}));  // the last byte, then address 0

    // The erase above cleared the latch, so this erase lacks a write enable and does nothing.
    erase(2 * sector);  // no write enable: nothing happens
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(read(2 * sector, 1), Bytes{0x00});
}

// flash.status() reads the register directly, without a transaction, so it shows that the latch is
// set only after deselect.
TEST_F(SimEpcsFlash, InstructionsActOnlyWhenTheChipSelectRisesAfterTheirLastByte) {
    flash.select();
    flash.exchange(0x06);
    EXPECT_EQ(flash.status(), 0);
    flash.deselect();
    EXPECT_EQ(flash.status(), 0x02);
    // An instruction must end on exactly its own byte count: an extra byte or a missing address
    // byte leaves it unexecuted.
    transact({0x04, 0x00});  // one byte too many: ignored
    EXPECT_EQ(status(), 0x02);
    transact({0xD8, 0, 0});  // address incomplete: ignored
    EXPECT_EQ(status(), 0x02);
}

// The page fault with index 1 covers 0x100..0x1FF: the program there runs its busy time but leaves
// the bits alone, while 0x200 in page 2 programs normally. The sector 0 fault then keeps the erase
// from clearing 0x200, until set_fault(std::nullopt) removes the fault.
TEST_F(SimEpcsFlash, FaultyPageKeepsItsBitsAndFaultySectorItsContents) {
    flash.set_fault(ksim::EpcsFlash::Fault{ksim::EpcsFlash::Fault::kPage, 1});
    transact({0x06});
    program(0x100, {0x00});
    EXPECT_EQ(status(), 0x03);  // the device goes through the motions
    advance(microseconds(1500));
    transact({0x06});
    program(0x200, {0x00});
    advance(microseconds(1500));
    EXPECT_EQ(read(0x100, 1), Bytes{0xFF});
    EXPECT_EQ(read(0x200, 1), Bytes{0x00});

    flash.set_fault(ksim::EpcsFlash::Fault{ksim::EpcsFlash::Fault::kSector, 0});
    transact({0x06});
    erase(0);
    advance(microseconds(2'000'000));
    EXPECT_EQ(read(0x200, 1), Bytes{0x00});
    flash.set_fault(std::nullopt);
    transact({0x06});
    erase(0);
    advance(microseconds(2'000'000));
    EXPECT_EQ(read(0x200, 1), Bytes{0xFF});
}

struct IdCase {
    const char* device;
    uint8_t silicon_id;  // answer to 0xAB + 3 dummy bytes
    uint8_t device_id;   // answer to 0x9F + 2 dummy bytes
    uint32_t capacity;
};

class SimEpcsIds : public testing::TestWithParam<IdCase> {};

TEST_P(SimEpcsIds, AnswerIdentificationAsTheDeviceDoes) {
    const IdCase& c = GetParam();
    std::chrono::steady_clock::time_point host_now{};
    ksim::EmulatedClock clock{1, [&] { return host_now; }, {}};
    ksim::EpcsFlash flash(*ksim::find_epcs_device(c.device), clock);
    // After the instruction and its dummy bytes, two bytes are clocked out; the device repeats its
    // answer, so both must equal the expected ID.
    auto ask = [&](const Bytes& out) {
        flash.select();
        for (const uint8_t b : out) flash.exchange(b);
        const Bytes in{flash.exchange(0), flash.exchange(0)};
        flash.deselect();
        return in;
    };
    EXPECT_EQ(ask({0xAB, 0, 0, 0}), (Bytes{c.silicon_id, c.silicon_id}));
    EXPECT_EQ(ask({0x9F, 0, 0}), (Bytes{c.device_id, c.device_id}));
    EXPECT_EQ(flash.device().capacity(), c.capacity);
    EXPECT_EQ(flash.contents().size(), c.capacity);
}

// Only EPCS128 answers 0xFF to 0xAB and its ID to 0x9F; the others answer 0xFF to 0x9F. Each
// capacity is also the size of the contents.
INSTANTIATE_TEST_SUITE_P(Devices, SimEpcsIds,
                         testing::Values(IdCase{"EPCS1", 0x10, 0xFF, 131072},
                                         IdCase{"EPCS4", 0x12, 0xFF, 524288},
                                         IdCase{"EPCS16", 0x14, 0xFF, 2097152},
                                         IdCase{"EPCS64", 0x16, 0xFF, 8388608},
                                         IdCase{"EPCS128", 0xFF, 0x18, 16777216}));

}  // namespace
