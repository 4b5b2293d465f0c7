/*
 * Runs the transfers of an SPI master over the board's request channel. get_spi_master turns an
 * index into the core's master number and picks its clock divider register by firmware age.
 * write_read retries inner_write_read, which packs the words into one request and unpacks the
 * reply from the same buffer. Between attempts it pauses and drains the board's input.
 * set_clock_mhz and read_any_spi_reg_addr build on these calls.
 */
#include "velk/core/velk_spi.h"

#include <easylogging++.h>

#include <array>
#include <string>

#include "velk/core/hex_text.h"
#include "velk/core/velk_board.h"
#include "velk/util/sleep.h"

namespace {

constexpr BYTE spi_transfer_command = 0x70;
constexpr double base_clock_mhz = 30.0;
// SPI masters are numbered after two other masters of the core.
constexpr uint8_t first_spi_master = 2;

}  // namespace

VelkSPI VelkBoard::get_spi_master(uint8_t index, uint8_t option, uint8_t word_bytes) {
    if (index >= declared_spi_masters)
        throw std::string("Requested spi master bigger than the declared number of spi masters");
    // Index 0 becomes master 2. On older firmware its divider register is then 3.
    const auto master = static_cast<uint8_t>(first_spi_master + index);
    // Firmware before 2017-11-05 kept the clock dividers right after the master number.
    const auto clock_divider_reg = firmware_older_than(2017, 11, 5)
                                       ? static_cast<uint8_t>(master + 1)
                                       : static_cast<uint8_t>(spec.i2c_masters + spec.masters_base +
                                                              spec.jtag_masters + master);
    return VelkSPI{this, master, option, word_bytes, true, clock_divider_reg};
}

DWORD VelkSPI::inner_write_read(int count, uint64_t* words) {
    if (board == nullptr) {
        LOG(FATAL) << "SPI not initialized";
        return 0;
    }
    // count goes into one header byte, hence 255. The 3 header bytes plus the words must also fit
    // the buffer, for example 3 + 10 × 3 = 33 bytes.
    if (count < 0 || count > 255 || 3 + size_t(count) * word_bytes > VelkBoard::request_buffer_size)
        throw std::string("Too many words in one SPI transfer (") + std::to_string(count) + ")";
    std::array<BYTE, VelkBoard::request_buffer_size> buffer;
    // Only the master's low four bits reach the command: master 2 gives 0x72.
    buffer[0] = static_cast<BYTE>(spi_transfer_command + (master & 0x0F));
    buffer[1] = option;
    buffer[2] = static_cast<BYTE>(count);
    size_t length = 3;
    // Each word is sent most significant byte first, and only its low word_bytes bytes. With
    // word_bytes 3, 0x123456 goes out as 12 34 56.
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < word_bytes; ++j)
            buffer[length++] = static_cast<BYTE>(words[i] >> (8 * (word_bytes - j - 1)));
    const auto reply_length = static_cast<DWORD>(size_t(count) * word_bytes);
    const DWORD got = board->request(
        buffer.data(), static_cast<DWORD>(length), buffer.data(), reply_length,
        retrying_read ? VelkBoard::ReplyRead::retrying : VelkBoard::ReplyRead::single);
    for (int i = 0; i < count; ++i) {
        uint64_t word = 0;
        for (int j = 0; j < word_bytes; ++j)
            word = (word << 8) | buffer[size_t(i) * word_bytes + j];
        words[i] = word;
    }
    return got;
}

DWORD VelkSPI::write_read(int count, uint64_t* words) {
    for (int attempt = 1;; ++attempt) {
        try {
            // Only ReadRetriesExceeded is retried. Any other exception leaves at once.
            return inner_write_read(count, words);
        } catch (const ReadRetriesExceeded&) {
            // After `attempts` failed tries, the last failure becomes a string exception.
            if (attempt == attempts) throw std::string("Exceedeed spi write_read retries to ftdi");
            LOG(DEBUG) << "Error in reading from ftdi, sleeping and retrying...";
            velk::sleep_ms(retry_pause_ms);
            board->drain_input();
        }
    }
}

void VelkSPI::set_clock_mhz(double mhz) {
    if (board == nullptr) {
        LOG(FATAL) << "SPI not initialized";
        return;
    }
    LOG(DEBUG) << "Setting internal register for clock divider";
    BYTE addr = clock_divider_reg;
    // The divider is 30 MHz over the wanted clock, rounded, low 8 bits. 10 MHz gives 3, and 7 MHz
    // gives 4.79, truncated to 4.
    uint64_t divider = static_cast<uint64_t>(base_clock_mhz / mhz + 0.5) & 0xFF;
    board->write_internal_register(1, &addr, &divider);
}

void VelkSPI::read_any_spi_reg_addr(uint16_t data) {
    std::array<uint64_t, map_words> words;
    // Bit 23 is set, the address goes in bits 16 to 22 and data in the low 16 bits: address 5 with
    // data 0 gives 0x850000.
    for (int i = 0; i < map_words; ++i) words[i] = 0x800000u | (unsigned(i) << 16) | data;
    write_read(map_words, words.data());
    LOG(INFO) << "SPI @"
              << "\t  0\t  1\t  2\t  3\t  4\t  5\t  6\t  7";
    // 128 words are logged as 16 rows of 8. Each value shows its low 16 bits as four hex digits.
    for (int row = 0; row < map_words; row += 8) {
        std::string line = "0x" + velk::hex_text(unsigned(row), 2);
        for (int i = row; i < row + 8; ++i) line += "\t0x" + velk::hex_text(words[i] & 0xFFFF, 4);
        LOG(INFO) << line;
    }
}
