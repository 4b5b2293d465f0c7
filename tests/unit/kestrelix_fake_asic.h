// An ASIC behind the fake core's SPI master: 24-bit words, bit 23 read, bits 22-16 address,
// bits 15-0 data. Reads answer the bank; writes store it unless the bank is read-only.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "fake_d2xx.h"
#include "velk_board_fixture.h"

struct FakeAsic {
    std::array<uint16_t, 128> banks{};
    std::set<uint8_t> read_only;
    // Each SPI request as the words it carried.
    std::vector<std::vector<uint32_t>> transfers;
    // Transfers to leave unanswered before answering again.
    int mute = 0;

    static bool is_spi(const std::vector<BYTE>& request) { return (request.at(0) & 0xF0) == 0x70; }

    void handle(FakeD2xx& fake, const std::vector<BYTE>& request) {
        const size_t count = request.at(2);
        std::vector<uint32_t> words;
        std::vector<BYTE> reply;
        for (size_t i = 0; i < count; ++i) {
            const BYTE* w = request.data() + 3 + 3 * i;
            const uint32_t word = uint32_t{w[0]} << 16 | uint32_t{w[1]} << 8 | w[2];
            words.push_back(word);
            const uint8_t addr = (word >> 16) & 0x7F;
            uint16_t answer = 0;
            if (word & 0x800000) {
                answer = banks[addr];
            } else if (read_only.count(addr) == 0) {
                banks[addr] = static_cast<uint16_t>(word);
            }
            reply.insert(reply.end(),
                         {BYTE{0}, static_cast<BYTE>(answer >> 8), static_cast<BYTE>(answer)});
        }
        transfers.push_back(words);
        if (mute > 0) {
            --mute;
            return;
        }
        fake.reply(reply);
    }
};

// A VelkBoard whose SPI requests reach `asic`; everything else reaches the fake core.
class SpiBoardTest : public VelkBoardTest {
  protected:
    void SetUp() override {
        VelkBoardTest::SetUp();
        route_spi();
    }
    void route_spi() {
        fake().on_write = [this](const std::vector<BYTE>& bytes) {
            if (FakeAsic::is_spi(bytes))
                asic.handle(fake(), bytes);
            else
                core.handle(fake(), bytes);
        };
    }

    FakeAsic asic;
};
