// Direct FPGA configuration: an .rbf bitstream clocked into the FPGA's passive serial port
// through MPSSE, least significant bit first; the FPGA keeps it until power is removed.
#include <easylogging++.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "velk/usb/ftdi_channel.h"
#include "velk/util/sleep.h"

namespace {

// Files shorter than this are refused by check_bitstream_file. A file that cannot be opened counts
// as size 0, so it is refused here with the same "too small" message.
constexpr std::streamsize smallest_bitstream = 20000;
// Each write carries at most this many bitstream bytes. The length field holds n - 1, so a full
// chunk gives 65000 (0xFDE8), which fits in the two length bytes.
constexpr size_t chunk = 65001;
constexpr BYTE bytes_out_lsb_falling = 0x19;
constexpr unsigned reconfiguration_pause_ms = 100;

}  // namespace

uint64_t FTDI2XXChannel::check_bitstream_file(const std::string& path) {
    if (!path.ends_with(".rbf")) throw std::string("Doesn't seem to be an rbf file");
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const std::streamsize size = file ? static_cast<std::streamsize>(file.tellg()) : 0;
    if (size < smallest_bitstream)
        throw std::string(
            "Firmware file seems too small. Are you sure it's an compressed bitstream for EP3C5?");
    return static_cast<uint64_t>(size);
}

float FTDI2XXChannel::upload_firmware(const std::string& path) {
    LOG(DEBUG) << "Starting firmware upload from " << path;
    const uint64_t size = check_bitstream_file(path);
    std::ifstream file(path, std::ios::binary);
    LOG(INFO) << "Firmware file " << path << " is " << size << " bytes long.";

    const BYTE set_up[][3] = {{0x80, 0x01, 0xE7}, {0x82, 0x00, 0x00}};
    for (const auto& command : set_up) write(command, 3);
    get_gpio_low_byte();
    const BYTE drive[][3] = {{0x82, 0x00, 0xFF}, {0x80, 0x10, 0x9B}};
    for (const auto& command : drive) write(command, 3);
    get_gpio_low_byte();

    const auto start = std::chrono::steady_clock::now();
    std::vector<BYTE> buffer(3 + chunk);
    // The loop ends once a short read leaves the stream failed. A read that yields nothing breaks
    // out first, so no command is ever sent with an empty payload.
    while (file) {
        file.read(reinterpret_cast<char*>(buffer.data() + 3), static_cast<std::streamsize>(chunk));
        const auto n = static_cast<size_t>(file.gcount());
        if (n == 0) break;
        buffer[0] = bytes_out_lsb_falling;
        // The length goes low byte first, as n - 1. For example, a last chunk of 1234 bytes gives
        // 1233 = 0x04D1, sent as 0xD1 then 0x04.
        buffer[1] = static_cast<BYTE>((n - 1) & 0xFF);
        buffer[2] = static_cast<BYTE>((n - 1) >> 8);
        write(buffer.data(), static_cast<DWORD>(n + 3));
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Floors the elapsed time at one millisecond so that the rate returned below never divides by
    // zero.
    if (elapsed < 0.001) elapsed = 0.001;

    get_gpio_low_byte();
    CHECK_CHANNEL_STATUS(*this);
    const BYTE release[] = {0x80, 0xFF, 0x9B};
    write(release, sizeof release);
    // Toggles the high GPIO byte high then low five times, pausing after each change, and finally
    // leaves it high.
    for (int i = 0; i < 5; ++i) {
        write_gpio_high_byte(true);
        velk::sleep_ms(reconfiguration_pause_ms);
        write_gpio_high_byte(false);
        velk::sleep_ms(reconfiguration_pause_ms);
    }
    write_gpio_high_byte(true);
    return static_cast<float>(static_cast<double>(size) / elapsed);
}
