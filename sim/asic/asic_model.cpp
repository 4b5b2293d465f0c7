/*
 * Answers the ASIC's SPI words against a 39-bank register file. transfer cuts the byte streams
 * into 3-byte words, and shift_word decodes the read flag, address and data of each one. A read
 * returns a bank or echoes the data at the loop-back address; a write stores through set_bank,
 * which calls the change hook before the store. AsicSpiBus hands only its configured master's
 * transfers to the model and passes every other master to an idle bus.
 */
#include "asic/asic_model.h"

#include <algorithm>

namespace ksim {

namespace {

constexpr uint32_t kReadBit = 1u << 23;
// Once the log holds more than this many entries the oldest is dropped, so only the latest 4096
// transfers stay.
constexpr size_t kMaxTransferLog = 4096;

}  // namespace

const std::array<uint16_t, AsicModel::kBanks>& AsicModel::power_on_banks() {
    // Mid-scale analogue settings, outputs disabled (!OE = 1), channel outputs off; the values
    // a freshly powered chip shows, not a blank register file.
    static const std::array<uint16_t, kBanks> banks = [] {
        std::array<uint16_t, kBanks> b{};
        // << binds tighter than |, so each channel bank 0x00-0x0F starts at 0x8041.
        for (uint8_t ch = 0; ch < 16; ++ch) b[ch] = 0x8000 | 0x20 << 1 | 1;  // Vanode 256, IthCh 32
        for (uint8_t i = 0; i < 8; ++i) b[0x10 + i] = 0x8200;                // ITRGthCh 32, 32
        b[0x10] |= 0x8;                                                      // CFBBPF
        b[0x11] |= 0x8;                                                      // CFBTIA
        b[0x12] |= 0x4;                                                      // CapPZ
        b[0x13] |= 0x6;                                                      // RL 1, ResPZ_MSB 2
        b[0x15] |= 0x5;                                                      // G 1, CapComp 1
        b[0x18] = 0x8888;              // bias currents mid-scale
        b[0x19] = 0x6400 | 0x28 << 1;  // VClip 200, IbITthCoarse 40
        b[0x1A] = 0x9600 | 0x28 << 1;  // VinLim 300, IbTRGthCoarse 40
        b[0x1B] = 0x8888;
        b[0x1C] = 0x8000 | 0x8 << 3 | 0x2 << 1;   // Vbl 256, IbDschgPDH 8, VbOTAEsh_MSB 2
        b[0x1D] = 0x6400 | 0x8 << 3;              // VthPD 200, IbPDH 8
        b[0x1E] = 0x0888;                         // mono pulse widths 8
        b[0x1F] = 0x20 << 10 | 0x100;             // ICTth 32, VthEoS 256
        b[0x20] = 0x4 << 13 | 0x4 << 10 | 0x100;  // CfbRampGen 4, IfbRampGen 4, VthSoC 256
        b[0x21] = 0x1 << 14 | 0x100;              // TrgSel 1, VthEoC 256
        b[0x22] = 0x0010;                         // !FPRBE 1
        b[0x23] = 0xC000 | 0x0800 | 0x0008;       // !EHLT 1, !ELLT 1, TLVE 1, MonSlewRate 8
        b[kVersionBank] = kVersion;
        return b;
    }();
    return banks;
}

void AsicModel::reset() { banks_ = power_on_banks(); }

void AsicModel::set_bank(uint8_t addr, uint16_t value) {
    // An unchanged value returns before the hook, so rewriting the same content never calls
    // on_change_; at() throws for an address of 39 or more.
    if (banks_.at(addr) == value) return;
    if (on_change_) on_change_();
    banks_[addr] = value;
}

uint32_t AsicModel::shift_word(uint32_t word) {
    const auto addr = static_cast<uint8_t>((word >> 16) & 0x7F);
    const auto data = static_cast<uint16_t>(word & 0xFFFF);
    if ((word & kReadBit) == 0) {
        // Writes to 0x26-0x7F, including the version bank and the loop-back address, are dropped,
        // as are writes to the failing bank; an empty failing_bank_ never equals addr. A write
        // always shifts back zero.
        const bool writable = addr < kVersionBank && failing_bank_ != addr;
        if (writable) set_bank(addr, data);
        return 0;
    }
    if (addr < kBanks) return banks_[addr];
    if (addr == kLoopbackAddress) return data;
    return 0;
}

void AsicModel::transfer(std::span<const uint8_t> mosi, std::span<uint8_t> miso) {
    std::fill(miso.begin(), miso.end(), uint8_t{0});
    // Only whole words are shifted, and the zero fill above answers any trailing partial word: 7
    // bytes give 2 words, and miso[6] stays 0.
    const size_t words = std::min(mosi.size(), miso.size()) / kWordBytes;
    size_t reads = 0;
    for (size_t i = 0; i < words; ++i) {
        const uint8_t* in = mosi.data() + i * kWordBytes;
        // Bit 7 of the first byte is bit 23 of the word, the read flag.
        reads += (in[0] & 0x80) != 0;
        const uint32_t answer = shift_word(uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2]);
        uint8_t* out = miso.data() + i * kWordBytes;
        out[0] = static_cast<uint8_t>(answer >> 16);
        out[1] = static_cast<uint8_t>(answer >> 8);
        out[2] = static_cast<uint8_t>(answer);
    }
    // A transfer with no whole word has reads == 0 and is logged as "write 0".
    const char* kind = reads == 0 ? "write " : reads == words ? "read " : "mixed ";
    transfer_log_.push_back(kind + std::to_string(words));
    if (transfer_log_.size() > kMaxTransferLog) transfer_log_.pop_front();
}

void AsicSpiBus::transfer(uint8_t master, uint8_t option, std::span<const uint8_t> mosi,
                          std::span<uint8_t> miso) {
    if (master == asic_master_) {
        asic_.transfer(mosi, miso);
    } else {
        idle_.transfer(master, option, mosi, miso);
    }
}

}  // namespace ksim
