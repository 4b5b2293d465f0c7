/*
 * Emulates an EPCS serial flash driven byte by byte over SPI. select starts a transaction,
 * exchange takes each byte in and returns the byte out (instruction first, then three address
 * bytes, then data), and deselect acts on the whole transaction, so erases and page programs take
 * effect only when the chip is deselected. Timing comes from the emulated clock: an erase or
 * program sets busy_until_, and a transaction started while busy is ignored unless it reads
 * status. Memory starts erased to 0xFF, and a fault makes one sector or page keep its contents
 * while its operation still takes its time.
 */
#include "flash/epcs_flash.h"

#include <algorithm>

namespace ksim {

namespace {

constexpr size_t kAddressBytes = 3;

}  // namespace

EpcsFlash::EpcsFlash(const EpcsDevice& device, const EmulatedClock& clock)
    : device_(device), clock_(clock), memory_(device.capacity(), 0xFF) {}

bool EpcsFlash::busy() const { return busy_until_ && clock_.now() < *busy_until_; }

// The write-enable latch reads as cleared as soon as a timed operation has ended, even before
// settle clears the flag.
bool EpcsFlash::write_enabled() const { return write_enabled_ && !(busy_until_ && !busy()); }

uint8_t EpcsFlash::status() const {
    return static_cast<uint8_t>((busy() ? kStatusBusy : 0) |
                                (write_enabled() ? kStatusWriteEnabled : 0));
}

// Retires a finished operation and clears the latch; it runs on select and deselect, while status
// reads in between go by the clock through busy().
void EpcsFlash::settle() {
    if (busy_until_ && !busy()) {
        busy_until_.reset();
        write_enabled_ = false;
    }
}

void EpcsFlash::select() {
    // A repeated select within a transaction does nothing, so the byte count is not reset.
    if (selected_) return;
    settle();
    selected_ = true;
    ignored_ = false;
    count_ = 0;
    instruction_ = 0;
    // Only bytes marked in page_written_ reach memory, so a program writes just the bytes of its
    // own transaction.
    page_written_.reset();
}

uint32_t EpcsFlash::address() const {
    const uint32_t a = uint32_t{address_[0]} << 16 | uint32_t{address_[1]} << 8 | address_[2];
    // The 24-bit address wraps at the capacity: on an EPCS4 (8 × 256 × 256 = 0x80000 bytes),
    // 0x080010 reads as 0x000010.
    return a % device_.capacity();
}

uint8_t EpcsFlash::output(uint64_t index) const {
    // Index 0 is the instruction byte, which shifts out 0xFF; in an ignored transaction only read
    // status still answers.
    if (index == 0 || (ignored_ && instruction_ != kReadStatus)) return 0xFF;
    switch (instruction_) {
        case kReadStatus:
            return status();
        case kReadBytes:
            // Read data starts at index 4, after the three address bytes, and wraps to address 0
            // past the end.
            if (index <= kAddressBytes) return 0xFF;
            return memory_[(address() + (index - kAddressBytes - 1)) % device_.capacity()];
        case kReadSiliconId:
            return index > kAddressBytes ? device_.silicon_id.value_or(0xFF) : 0xFF;
        case kReadDeviceId:
            return index > 2 ? device_.device_id.value_or(0xFF) : 0xFF;
        default:
            return 0xFF;
    }
}

uint8_t EpcsFlash::exchange(uint8_t in) {
    if (!selected_) return 0xFF;
    // The byte out depends only on bytes received before this one, so it is taken before the input
    // is stored.
    const uint8_t out = output(count_);
    if (count_ == 0) {
        instruction_ = in;
        // Any instruction but read status arriving while busy marks the whole transaction ignored,
        // and deselect then does nothing.
        ignored_ = busy() && in != kReadStatus;
    } else if (count_ <= kAddressBytes) {
        address_[count_ - 1] = in;
    } else if (instruction_ == kPageProgram) {
        // Past the page's end the address wraps to its start; later bytes replace earlier ones.
        const size_t offset = (address_[2] + (count_ - kAddressBytes - 1)) % page_.size();
        page_[offset] = in;
        page_written_.set(offset);
    }
    ++count_;
    return out;
}

// Shows the top bit of the byte about to shift out, so a bit-level reader sees the MSB before
// exchange; the line idles high when not selected.
bool EpcsFlash::data_line() const { return !selected_ || (output(count_) & 0x80) != 0; }

void EpcsFlash::deselect() {
    if (!selected_) return;
    selected_ = false;
    settle();
    if (!ignored_) act();
}

bool EpcsFlash::failing(Fault::Kind kind, uint32_t index) const {
    return fault_ && fault_->kind == kind && fault_->index == index;
}

void EpcsFlash::start_operation(std::chrono::microseconds time) {
    busy_until_ = clock_.now() + std::chrono::duration_cast<EmulatedClock::duration>(time);
}

void EpcsFlash::act() {
    switch (instruction_) {
        case kWriteEnable:
            // Write enable and write disable count only when the instruction was the single byte
            // of the transaction.
            if (count_ == 1) write_enabled_ = true;
            break;
        case kWriteDisable:
            if (count_ == 1) write_enabled_ = false;
            break;
        case kSectorErase: {
            // An erase needs the latch and exactly the instruction plus three address bytes.
            if (!write_enabled_ || count_ != kAddressBytes + 1) break;
            const uint32_t sector = address() / device_.sector_bytes();
            if (!failing(Fault::kSector, sector)) {
                const auto first = memory_.begin() + sector * device_.sector_bytes();
                std::fill(first, first + device_.sector_bytes(), uint8_t{0xFF});
            }
            start_operation(device_.sector_erase_time);
            break;
        }
        case kPageProgram: {
            // A program needs the latch and at least one data byte after the address.
            if (!write_enabled_ || count_ <= kAddressBytes + 1) break;
            const uint32_t page = address() / EpcsDevice::kPageBytes;
            if (!failing(Fault::kPage, page)) {
                uint8_t* base = &memory_[page * EpcsDevice::kPageBytes];
                for (size_t i = 0; i < page_.size(); ++i) {
                    // Programming only clears bits: an erased 0xFF programmed with 0x5A gives
                    // 0x5A, but 0x0F programmed with 0xF0 gives 0x00.
                    if (page_written_[i]) base[i] &= page_[i];
                }
            }
            // The device is busy for the full program time even when a fault kept memory
            // unchanged.
            start_operation(device_.page_program_time);
            break;
        }
        default:
            break;
    }
}

void EpcsFlash::preload(uint32_t address, std::span<const uint8_t> bytes) {
    // Copies straight into memory with no timing and no erase; bytes past the end are dropped, and
    // a start beyond the capacity copies nothing.
    const size_t n =
        address < memory_.size() ? std::min(bytes.size(), memory_.size() - address) : 0;
    std::copy_n(bytes.begin(), n, memory_.begin() + address);
}

}  // namespace ksim
