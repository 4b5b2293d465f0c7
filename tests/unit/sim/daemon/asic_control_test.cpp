// The emulator's control commands for the ASIC: banks, store faults, the transfer log, and
// the ASIC on the SPI bus of the core.
#include <gtest/gtest.h>

#include "sim_control_fixture.h"

namespace {

class SimAsicControlTest : public SimControlFixture {
  protected:
    SimAsicControlTest() : SimControlFixture({"default"}, 3) {}

    // One SPI transfer on `master` through the core, as the host sends it.
    void spi(uint8_t master, const std::vector<uint8_t>& words) {
        std::vector<uint8_t> request = {static_cast<uint8_t>(0x70 | master), 0,
                                        static_cast<uint8_t>(words.size() / 3)};
        request.insert(request.end(), words.begin(), words.end());
        emulator.boards()[0]->with_models(
            [&](ksim::CoreModel& core, auto&, auto&) { core.feed(request, sink); });
    }

    struct Sink : ksim::ReplySink {
        std::vector<uint8_t> bytes;
        void reply(const std::string&, std::span<const uint8_t> b) override {
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        void drop_unsent() override {}
    } sink;
};

TEST_F(SimAsicControlTest, BanksShowWhatReachedTheAsicOnMasterTwoOnly) {
    spi(2, {0x04, 0x12, 0x34});
    EXPECT_EQ(ok("asic-bank 0 4"), "4660");
    EXPECT_EQ(ok("asic-transfers 0"), "write 1");
    const std::string banks = ok("asic-banks 0");
    EXPECT_NE(banks.find("0x04 0x1234\n"), std::string::npos);
    EXPECT_NE(banks.find("0x26 0x0002"), std::string::npos);

    sink.bytes.clear();
    spi(2, {0xFF, 0xCA, 0xCA, 0x84, 0x00, 0x00});
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0x00, 0xCA, 0xCA, 0x00, 0x12, 0x34}));
    EXPECT_EQ(ok("clear-log 0"), "ok");
    EXPECT_EQ(ok("asic-transfers 0"), "");
}

TEST_F(SimAsicControlTest, FailingBankKeepsItsValueUntilCleared) {
    const std::string before = ok("asic-bank 0 9");
    EXPECT_EQ(ok("asic-fail 0 9"), "ok");
    spi(2, {0x09, 0x00, 0x01});
    EXPECT_EQ(ok("asic-bank 0 9"), before);
    EXPECT_EQ(ok("asic-fail 0 none"), "ok");
    spi(2, {0x09, 0x00, 0x01});
    EXPECT_EQ(ok("asic-bank 0 9"), "1");
}

TEST_F(SimAsicControlTest, BadArgumentsAreRefused) {
    for (const char* command :
         {"asic-bank 0 39", "asic-bank 0 x", "asic-fail 0 40", "asic-banks 5", "asic-transfers"}) {
        EXPECT_FALSE(run(command).ok) << command;
    }
}

}  // namespace
