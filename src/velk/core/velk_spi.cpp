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
const std::string channel_read_exhausted = "Exceeded read retries to ftdi";

}  // namespace

DWORD VelkSPI::inner_write_read(int count, uint64_t* words) {
    if (board == nullptr) {
        LOG(FATAL) << "SPI not initialized";
        return 0;
    }
    if (count < 0 || count > 255 || 3 + size_t(count) * word_bytes > VelkBoard::request_buffer_size)
        throw std::string("Too many words in one SPI transfer (") + std::to_string(count) + ")";
    std::array<BYTE, VelkBoard::request_buffer_size> buffer;
    buffer[0] = static_cast<BYTE>(spi_transfer_command + (master & 0x0F));
    buffer[1] = option;
    buffer[2] = static_cast<BYTE>(count);
    size_t length = 3;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < word_bytes; ++j)
            buffer[length++] = static_cast<BYTE>(words[i] >> (8 * (word_bytes - j - 1)));
    FTDI2XXBoard* ftdi = board->get_ftdi_board();
    ftdi->write(buffer.data(), static_cast<DWORD>(length));
    const auto reply_length = static_cast<DWORD>(size_t(count) * word_bytes);
    const DWORD got = retrying_read ? ftdi->read(buffer.data(), reply_length)
                                    : ftdi->raw_read(buffer.data(), reply_length);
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
            return inner_write_read(count, words);
        } catch (const std::string& error) {
            if (error != channel_read_exhausted) throw;
            if (attempt == attempts) throw std::string("Exceedeed spi write_read retries to ftdi");
            LOG(DEBUG) << "Error in reading from ftdi, sleeping and retrying...";
            velk::sleep_ms(retry_pause_ms);
            board->get_ftdi_board()->empty_read_queue();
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
    uint64_t divider = static_cast<uint64_t>(base_clock_mhz / mhz + 0.5) & 0xFF;
    board->write_internal_register(1, &addr, &divider);
}

void VelkSPI::read_any_spi_reg_addr(uint16_t data) {
    std::array<uint64_t, map_words> words;
    for (int i = 0; i < map_words; ++i) words[i] = 0x800000u | (unsigned(i) << 16) | data;
    write_read(map_words, words.data());
    LOG(INFO) << "SPI @"
              << "\t  0\t  1\t  2\t  3\t  4\t  5\t  6\t  7";
    for (int row = 0; row < map_words; row += 8) {
        std::string line = "0x" + velk::hex_text(unsigned(row), 2);
        for (int i = row; i < row + 8; ++i) line += "\t0x" + velk::hex_text(words[i] & 0xFFFF, 4);
        LOG(INFO) << line;
    }
}
