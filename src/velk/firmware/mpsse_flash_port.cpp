/*
 * Builds each FlashPort operation as MPSSE command bytes written to the channel. It mirrors the
 * low-byte values and directions last set, so transfer can lower and raise chip_select alone.
 */
#include "velk/firmware/mpsse_flash_port.h"

#include <string>

namespace {

constexpr BYTE set_low_byte = 0x80;
constexpr BYTE read_low_byte = 0x81;
constexpr BYTE bytes_out_msb_falling = 0x11;
constexpr BYTE bytes_in_msb_falling = 0x24;
constexpr BYTE send_immediate = 0x87;

void append_length(std::vector<BYTE>& buffer, size_t n) {
    // MPSSE lengths are sent as n - 1, low byte first: 4 bytes give 0x03 0x00, and 65536 bytes
    // give 0xFF 0xFF.
    buffer.push_back(static_cast<BYTE>((n - 1) & 0xFF));
    buffer.push_back(static_cast<BYTE>((n - 1) >> 8));
}

}  // namespace

void MpsseFlashPort::set_pins(BYTE values, BYTE directions) {
    pin_values = values;
    pin_directions = directions;
    const BYTE command[] = {set_low_byte, pin_values, pin_directions};
    channel.write(command, sizeof command);
}

BYTE MpsseFlashPort::read_pins() {
    const BYTE command = read_low_byte;
    channel.write(&command, 1);
    BYTE value = 0;
    channel.read(&value, 1);
    pin_values = value;
    return value;
}

std::vector<BYTE> MpsseFlashPort::transfer(std::span<const BYTE> instruction, size_t read_count) {
    // An empty instruction, or one beyond 65536 bytes, would not fit that n - 1 field.
    if (instruction.empty() || instruction.size() > max_read || read_count > max_read)
        throw std::string("Flash instruction of a size MPSSE cannot clock");
    const auto selected = static_cast<BYTE>(pin_values & ~chip_select);
    std::vector<BYTE> buffer = {set_low_byte, selected, pin_directions, bytes_out_msb_falling};
    append_length(buffer, instruction.size());
    buffer.insert(buffer.end(), instruction.begin(), instruction.end());
    if (read_count > 0) {
        buffer.push_back(bytes_in_msb_falling);
        append_length(buffer, read_count);
    } else {
        buffer.insert(buffer.end(),
                      {set_low_byte, static_cast<BYTE>(pin_values | chip_select), pin_directions});
    }
    buffer.push_back(send_immediate);
    channel.write(buffer.data(), static_cast<DWORD>(buffer.size()));
    std::vector<BYTE> answer(read_count);
    // For a read, chip select stays low until the answer is in, then a separate write raises it;
    // otherwise the raise was already in the buffer and is only recorded.
    if (read_count > 0) {
        channel.read(answer.data(), static_cast<DWORD>(read_count));
        set_pins(static_cast<BYTE>(pin_values | chip_select), pin_directions);
    } else {
        pin_values |= chip_select;
    }
    return answer;
}
