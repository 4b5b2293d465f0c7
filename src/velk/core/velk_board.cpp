/*
 * Speaks the FPGA's request protocol over an FTDI board. Each request starts with a command nibble
 * in the high four bits of its first byte; register requests follow it with a count and
 * per-register bytes, and fast commands are two bytes. All traffic goes through request, which
 * writes the frame and, when a reply is expected, reads it through read or raw_read as chosen.
 * Register reads retry on their own, draining input between tries. Stopping the DAQ drains pending
 * frames so later replies are not mixed with streamed data, and the DAQ, reset, clock, rate and
 * pulse-width helpers build on these primitives.
 */
#include "velk/core/velk_board.h"

#include <easylogging++.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "velk/util/poll.h"
#include "velk/util/sleep.h"

namespace {

// Command nibbles of the request protocol (the high nibble of the command byte).
constexpr BYTE internal_fast_command = 0x3;
constexpr BYTE user_fast_command = 0x4;
constexpr BYTE write_internal_command = 0x5;
constexpr BYTE write_user_command = 0x6;
constexpr BYTE read_internal_command = 0x8;
constexpr BYTE read_user_command = 0x9;
constexpr BYTE data_bus_counter_request = 0x0F;

// Internal fast-command codes.
constexpr BYTE clear_internal_registers_code = 5;
constexpr BYTE fpga_reset_code = 6;
constexpr BYTE velk_reset_code = 7;
constexpr BYTE user_reset_code = 8;
constexpr BYTE ftdi_reset_code = 9;
constexpr BYTE enable_daq_code = 10;
constexpr BYTE disable_daq_code = 11;
constexpr BYTE tdc_coarse_reset_code = 12;

// Internal registers written by this file.
constexpr BYTE daq_enable_reg = 9;
constexpr BYTE daq_max_rate_reg = 10;
constexpr BYTE tdc_min_pwidth_reg = 11;

using RequestBuffer = std::array<BYTE, VelkBoard::request_buffer_size>;

// Lower-case hexadecimal without leading zeros. The logger keeps stream flags between
// messages, so no std::hex may reach it.
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Thrown before any byte goes out, so an oversized request does not reach the board half-built.
void check_fits(size_t bytes, unsigned n, const char* what) {
    if (bytes > VelkBoard::request_buffer_size)
        throw std::string("Too many registers in one ") + what + " (" + std::to_string(n) +
            " registers need " + std::to_string(bytes) + " bytes, at most " +
            std::to_string(VelkBoard::request_buffer_size) + ")";
}

}  // namespace

VelkBoard::VelkBoard(FTDI2XXBoard* board) : board(board) { board->open(); }

// Nothing is written for length 0, and 0 is returned without reading when no reply is expected;
// otherwise the count returned by the read is passed back.
DWORD VelkBoard::request(const BYTE* data, DWORD length, BYTE* reply, DWORD reply_length,
                         ReplyRead how) {
    if (length > 0) board->write(data, length);
    if (reply_length == 0) return 0;
    return how == ReplyRead::retrying ? board->read(reply, reply_length)
                                      : board->raw_read(reply, reply_length);
}

void VelkBoard::drain_input() { board->empty_read_queue(); }

int VelkBoard::write_register(BYTE n, BYTE* addrs, uint64_t* values) {
    LOG(DEBUG) << "Writing " << unsigned{n} << " frames to registers";
    // Two header bytes, then for each register its address, the value's high byte and its low
    // byte. Two registers take 8 bytes, and only the low 16 bits of each value are sent.
    const size_t length = 3 * size_t{n} + 2;
    check_fits(length, n, "register write");
    RequestBuffer buffer;
    buffer[0] = write_user_command << 4;
    buffer[1] = n;
    for (size_t i = 0; i < n; ++i) {
        buffer[2 + 3 * i] = addrs[i];
        buffer[3 + 3 * i] = static_cast<BYTE>(values[i] >> 8);
        buffer[4 + 3 * i] = static_cast<BYTE>(values[i]);
    }
    request(buffer.data(), static_cast<DWORD>(length));
    return static_cast<int>(length);
}

int VelkBoard::write_internal_register(BYTE n, BYTE* addrs, uint64_t* values) {
    LOG(DEBUG) << "Writing " << unsigned{n} << " frames to internal registers";
    // Two bytes per register, the address then the value's low byte, so three registers take 8
    // bytes.
    const size_t length = 2 * size_t{n} + 2;
    check_fits(length, n, "internal register write");
    RequestBuffer buffer;
    buffer[0] = write_internal_command << 4;
    buffer[1] = n;
    for (size_t i = 0; i < n; ++i) {
        buffer[2 + 2 * i] = addrs[i];
        buffer[3 + 2 * i] = static_cast<BYTE>(values[i]);
    }
    request(buffer.data(), static_cast<DWORD>(length));
    return static_cast<int>(length);
}

int VelkBoard::read_register(BYTE n, BYTE* addrs, uint64_t* values) {
    LOG(DEBUG) << "Reading " << unsigned{n} << " frames to registers";
    return read_register_data(read_user_command, 2, n, addrs, values);
}

int VelkBoard::read_internal_register(BYTE n, BYTE* addrs, uint64_t* values) {
    LOG(DEBUG) << "Reading " << unsigned{n} << " frames to internal registers";
    return read_register_data(read_internal_command, 1, n, addrs, values);
}

int VelkBoard::read_register_data(BYTE command, BYTE width, BYTE n, BYTE* addrs, uint64_t* values) {
    // The request is the header plus one address byte per register, and the reply is width bytes
    // per register, e.g. 4 bytes for two user registers.
    const size_t length = size_t{n} + 2;
    const size_t reply_length = size_t{n} * width;
    check_fits(reply_length, n, "register read");
    RequestBuffer buffer;
    for (int budget = read_attempts;;) {
        try {
            // Rebuilt on every attempt because the reply is read into the same buffer.
            buffer[0] = static_cast<BYTE>(command << 4);
            buffer[1] = n;
            std::copy(addrs, addrs + n, buffer.begin() + 2);
            const DWORD got = request(buffer.data(), static_cast<DWORD>(length), buffer.data(),
                                      static_cast<DWORD>(reply_length));
            for (size_t i = 0; i < n; ++i) {
                uint64_t value = 0;
                // Bytes are assembled most significant first, so 0x12 then 0x34 give 0x1234.
                for (size_t b = 0; b < width; ++b) value = (value << 8) | buffer[i * width + b];
                values[i] = value;
            }
            return static_cast<int>(got);
        } catch (const ReadRetriesExceeded&) {
            LOG(WARNING) << "Error in reading from ftdi, sleeping and retrying...";
            velk::sleep_ms(read_retry_pause_ms);
            drain_input();
            if (--budget == 0) throw std::string("Exceeded read_register retries to ftdi");
        }
    }
}

void VelkBoard::write_one_internal_register(BYTE addr, uint64_t value) {
    write_internal_register(1, &addr, &value);
}

void VelkBoard::send_fast_command(BYTE code) {
    LOG(DEBUG) << "Sending fast command 0x" << hex(code);
    const BYTE command[2] = {user_fast_command << 4, code};
    request(command, sizeof command);
}

void VelkBoard::send_internal_fast_command(BYTE code) {
    LOG(DEBUG) << "Sending internal fast command 0x" << hex(code);
    const BYTE command[2] = {internal_fast_command << 4, code};
    request(command, sizeof command);
}

void VelkBoard::clear_internal_registers() {
    LOG(DEBUG) << "Sending fast command to clear VELK internal configuration registers";
    send_internal_fast_command(clear_internal_registers_code);
    drain_input();
}

void VelkBoard::fpga_reset_cmd() {
    LOG(DEBUG) << "Sending fast command to RESET the FPGA";
    send_internal_fast_command(fpga_reset_code);
}

void VelkBoard::velk_reset_cmd() {
    LOG(DEBUG) << "Sending fast command to RESET VELK IP block";
    send_internal_fast_command(velk_reset_code);
}

void VelkBoard::user_reset_cmd() {
    LOG(DEBUG) << "Sending fast command to RESET USER block(s)";
    send_internal_fast_command(user_reset_code);
}

void VelkBoard::ftdi_reset_cmd() {
    LOG(DEBUG) << "Sending fast command to RESET FTDI chip";
    send_internal_fast_command(ftdi_reset_code);
}

void VelkBoard::tdc_coarse_reset_cmd() {
    LOG(DEBUG) << "Sending fast command to reset FPGA-TDC Coarse Counter";
    send_internal_fast_command(tdc_coarse_reset_code);
}

// The value goes into the DAQ enable register before the enable command is sent; the diagnostic
// passes frames_between_checks here.
void VelkBoard::start_acquisition(uint8_t value) {
    LOG(DEBUG) << "Sending fast command to enable DAQ";
    write_one_internal_register(daq_enable_reg, value);
    send_internal_fast_command(enable_daq_code);
}

void VelkBoard::stop_acquisition() {
    LOG(DEBUG) << "Sending fast command to disable DAQ";
    send_internal_fast_command(disable_daq_code);
    // Frames still in flight must not be taken for the reply of the next register request.
    velk::sleep_ms(stop_acquisition_pause_ms);
    drain_input();
    drain_input();
}

// After the disable command, each poll discards the pending input, and the board counts as quiet
// once quiet_checks polls in a row find nothing; any nonempty poll restarts the count. With
// quiet_checks of 3, polls yielding 500, 0, 0, 0 bytes end quietly at the fourth poll with 500
// bytes discarded. Not going quiet within leftover_stream_patience_ms throws.
void VelkBoard::stop_leftover_acquisition() {
    const std::string serial = board->get_serial();
    LOG(DEBUG) << "Stopping any acquisition left running on board " << serial;
    send_internal_fast_command(disable_daq_code);
    uint64_t discarded = 0;
    unsigned silent = 0;
    const bool quiet = velk::poll_until(
        [&] {
            const DWORD n = board->discard_input();
            discarded += n;
            silent = n == 0 ? silent + 1 : 0;
            return silent == quiet_checks;
        },
        quiet_check_pause_ms, leftover_stream_patience_ms);
    if (!quiet) throw "Board " + serial + " keeps streaming after its DAQ was stopped";
    if (discarded > 0)
        LOG(WARNING) << "Board " << serial << " was still streaming: " << discarded
                     << " bytes discarded";
}

void VelkBoard::enable_ftdi_clk(bool on) {
    LOG(DEBUG) << (on ? "Enabling" : "Disabling") << " FTDI clock...";
    board->enable_clock(on);
}

// Read-modify-write of one internal register, so the other bits keep the value read. Clearing bit
// 1 of 0b1010 writes 0b1000.
void VelkBoard::set_internal_register_bit(BYTE addr, uint8_t bit, bool value) {
    if (bit > 7)
        throw std::string("Internal registers have 8 bits; bit ") + std::to_string(bit) +
            " does not exist";
    uint64_t reg = 0;
    read_internal_register(1, &addr, &reg);
    const uint64_t mask = uint64_t{1} << bit;
    reg &= ~mask;
    if (value) reg |= mask;
    write_one_internal_register(addr, reg);
}

void VelkBoard::debug_ftdi_data_bus_connectivity() {
    LOG(DEBUG) << "USB FTDI Data bus check for errors...";
    // After the FPGA reset, the i-th request must return i modulo 256 in its second reply byte,
    // which gives 1 through 255 and then 0.
    fpga_reset_cmd();
    std::array<unsigned, 8> line_errors{};
    bool mismatch = false;
    for (unsigned i = 1; i <= 256; ++i) {
        const BYTE counter_request = data_bus_counter_request;
        BYTE reply[2];
        request(&counter_request, 1, reply, sizeof reply);
        const unsigned expected = i % 256;
        const unsigned received = reply[1];
        if (received == expected) continue;
        mismatch = true;
        LOG(DEBUG) << "Expected counter value: 0x" << hex(expected) << ", received value: 0x"
                   << hex(received);
        // Each differing bit counts against its data line: expecting 0x04 and receiving 0x06
        // differ in bit 1 only.
        for (unsigned b = 0; b < 8; ++b) line_errors[b] += ((expected ^ received) >> b) & 1u;
    }
    if (!mismatch) {
        LOG(DEBUG) << " - No errors! :-)";
        return;
    }
    LOG(ERROR) << "The USB data bus test failed. Please, send the following lines to your "
                  "board supplier's support contact:";
    LOG(ERROR) << "#Errors per bit:";
    for (unsigned b = 0; b < 8; ++b)
        LOG(ERROR) << " - USB_D[" << b << "]: " << line_errors[b] << " (" << line_errors[b] / 2.56
                   << "%)";
    throw std::string("USB connectivity is broken. Please, contact us.");
}

void VelkBoard::set_daq_max_rate(double kevts) {
    // The core counts the rate limit in steps of 4 kEvts/s: 255 steps make 1020 kEvts/s.
    const double steps = std::round(kevts * 255 / 1020);
    // !(kevts >= 0) also catches NaN. A positive rate that rounds to 0 steps is refused, e.g. 1
    // kEvts/s gives round(0.25) = 0, while 0 itself passes and is written as 0.
    if (!(kevts >= 0) || (steps == 0 && kevts > 0)) {
        LOG(FATAL) << "DAQ Rate too low (" << kevts << " kEvts/s). Minumum = " << 4;
        throw std::string("Aborting...");
    }
    // 1021 rounds to 255 steps and passes; 1022 rounds to 256 and is refused.
    if (steps > 255) {
        LOG(FATAL) << "Maximum DAQ rate filter is " << 1020 << " kEvts/s.";
        throw std::string("Aborting...");
    }
    const auto v = static_cast<unsigned>(steps);
    LOG(DEBUG) << "Setting DAQ Maximum rate to " << kevts << " kEvts/s (" << v << ")...";
    write_one_internal_register(daq_max_rate_reg, v);
}

void VelkBoard::set_tdc_min_pwidth_cycles(uint16_t cycles) {
    LOG(DEBUG) << "Setting TDC minimum pulse width " << cycles << " cycles";
    // Only the low byte of cycles reaches the register, since write_internal_register sends one
    // value byte per register.
    write_one_internal_register(tdc_min_pwidth_reg, cycles);
}

void VelkBoard::set_channel_b_gpio(bool high) { board->set_channel_b_gpio(high); }

float VelkBoard::upload_firmware(const FTDI2XXBoard::FirmwareWriter& writer) {
    return board->upload_firmware(writer);
}
