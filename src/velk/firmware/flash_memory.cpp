/*
 * Updates the EPCS flash through a FlashPort in the order upload_firmware sets: hold the FPGA off
 * the flash, read the silicon ID to pick a geometry, load and size the file, erase each sector,
 * program page by page, read back, and hand the flash back. pin_values mirrors the low-byte pins,
 * and after every transfer chip_select is set in it because the port raises that pin once an
 * instruction ends. Erase and program instructions wait for the busy bit to clear, and
 * stop_request is asked between sectors, pages and read-back chunks.
 */
#include "velk/firmware/flash_memory.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "velk/core/hex_text.h"
#include "velk/util/poll.h"
#include "velk/util/progress.h"
#include "velk/util/sleep.h"

using velk::hex_text;

namespace {

// Low-byte pins.
constexpr BYTE fpga_enable = 0x10;     // GPIOL0: low while the flash is programmed
constexpr BYTE config_done = 0x20;     // GPIOL1, input
constexpr BYTE n_status = 0x40;        // GPIOL2, input
constexpr BYTE fpga_off_flash = 0x80;  // GPIOL3: high while the flash is programmed
constexpr BYTE chip_select = 0x08;
constexpr BYTE programming_directions = 0x9B;
// Differs from programming_directions only in chip_select's bit, so the chip select stops being an
// output once the flash is handed back.
constexpr BYTE handed_back_directions = 0x93;

// EPCS instructions.
constexpr BYTE write_enable_instruction = 0x06;
constexpr BYTE read_status_instruction = 0x05;
constexpr BYTE sector_erase_instruction = 0xD8;
constexpr BYTE page_program_instruction = 0x02;
constexpr BYTE read_bytes_instruction = 0x03;
constexpr BYTE silicon_id_instruction = 0xAB;
constexpr BYTE device_id_instruction = 0x9F;
constexpr BYTE write_in_progress = 0x01;

// A few times the datasheets' longest time for each operation (page program 5 ms, sector
// erase 3 s): a flash still busy after that never finishes.
constexpr unsigned register_patience_ms = 100;
constexpr unsigned page_patience_ms = 50;
constexpr unsigned sector_patience_ms = 12000;
constexpr unsigned reconfiguration_pause_ms = 100;

const char* support_contact = "kstx-support@lab.invalid";

// The instruction byte, then a 24-bit address most significant byte first: 0x012345 gives
// {instruction, 0x01, 0x23, 0x45}.
std::vector<BYTE> address_instruction(BYTE instruction, uint32_t address) {
    return {instruction, static_cast<BYTE>(address >> 16), static_cast<BYTE>(address >> 8),
            static_cast<BYTE>(address)};
}

float bytes_per_second(uint64_t bytes, std::chrono::steady_clock::time_point start) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Floored at 1 ms so a very short run cannot divide by zero: 4096 bytes in under 1 ms report
    // 4,096,000 bytes per second.
    if (elapsed < 0.001) elapsed = 0.001;
    return static_cast<float>(static_cast<double>(bytes) / elapsed);
}

}  // namespace

BYTE reverse_bits(BYTE b) {
    BYTE r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= static_cast<BYTE>(0x80u >> i);
    return r;
}

const std::vector<EpcsGeometry>& FlashMemory::geometries() {
    // Every row's sectors × pages per sector × page size is its size in bytes: EPCS16 gives 32 ×
    // 256 × 256 = 2,097,152 bytes (16 Mbit), EPCS128 gives 64 × 1024 × 256 = 16,777,216 bytes (128
    // Mbit).
    static const std::vector<EpcsGeometry> table = {
        {"EPCS1", 1, 4, 128, 256},       {"EPCS4", 4, 8, 256, 256},
        {"EPCS16", 16, 32, 256, 256},    {"EPCS64", 64, 128, 256, 256},
        {"EPCS128", 128, 64, 1024, 256},
    };
    return table;
}

FlashMemory::FlashMemory(FlashPort& port) : port(port) {}

// Zero until set_flash_type has chosen a geometry.
uint64_t FlashMemory::capacity() const { return uint64_t{sectors} * pages_per_sector * page_size; }

uint32_t FlashMemory::sector_size() const { return uint32_t{pages_per_sector} * page_size; }

void FlashMemory::set_pins() { port.set_pins(pin_values, pin_directions); }

BYTE FlashMemory::read_pins() {
    pin_values = port.read_pins();
    return pin_values;
}

BYTE FlashMemory::spi_transfer(const BYTE* data, int len, bool read_back) {
    const std::span<const BYTE> bytes(data, static_cast<size_t>(len));
    // Read-back instructions skip the busy wait; read_status relies on that, since going through
    // instruction would make wait_while_busy call itself without end.
    if (read_back) {
        const BYTE answer = port.transfer(bytes, 1).at(0);
        pin_values |= chip_select;
        return answer;
    }
    instruction(bytes, register_patience_ms);
    return 0xFF;
}

void FlashMemory::instruction(std::span<const BYTE> bytes, unsigned patience_ms) {
    port.transfer(bytes, 0);
    pin_values |= chip_select;
    wait_while_busy(patience_ms);
}

BYTE FlashMemory::read_status() {
    const BYTE command = read_status_instruction;
    return spi_transfer(&command, 1, true);
}

void FlashMemory::wait_while_busy(unsigned patience_ms) {
    // Kept outside the poll so the error can show the last status read.
    BYTE status = 0;
    velk::sleep_ms(1);
    if (!velk::poll_until(
            [&] {
                status = read_status();
                return (status & write_in_progress) == 0;
            },
            1, patience_ms))
        throw "The flash stayed busy for more than " + std::to_string(patience_ms) +
            " ms (status 0x" + hex_text(status, 2) + ")";
}

void FlashMemory::write_enable() {
    const BYTE command = write_enable_instruction;
    spi_transfer(&command, 1, false);
}

BYTE FlashMemory::get_silicon_id() {
    // The instruction byte is followed by three dummy bytes before the one-byte answer is clocked
    // in.
    const BYTE silicon[] = {silicon_id_instruction, 0, 0, 0};
    BYTE id = spi_transfer(silicon, sizeof silicon, true);
    LOG(DEBUG) << "FPGA Flash silicon ID = " << hex_text(id);
    // Logs the table names of that size, then passes the size on for set_flash_type.
    const auto named = [](BYTE mbit) {
        for (const EpcsGeometry& g : geometries())
            if (g.mbit == mbit) LOG(DEBUG) << "  - " << g.name;
        return mbit;
    };
    switch (id) {
        case 0x10:
            return named(1);
        case 0x12:
            return named(4);
        case 0x14:
            return named(16);
        case 0x16:
            return named(64);
        default:
            break;
    }
    // An ID outside the four cases leads to a device ID read; only the answer 0x18 is accepted, as
    // the 128-Mbit part.
    const BYTE device[] = {device_id_instruction, 0, 0};
    id = spi_transfer(device, sizeof device, true);
    if (id == 0x18) return named(128);
    throw std::string("Unable to obtain FPGA Flash silicon ID. Please, contact us (") +
        support_contact + ").";
}

void FlashMemory::set_flash_type(int mbit) {
    for (const EpcsGeometry& g : geometries()) {
        if (g.mbit != mbit) continue;
        flash_size = g.mbit;
        sectors = g.sectors;
        pages_per_sector = g.pages_per_sector;
        page_size = g.page_size;
        return;
    }
    // Reached only for a size with no row in geometries().
    throw "No EPCS flash of " + std::to_string(mbit) + " Mbit";
}

void FlashMemory::check_stop() {
    // Without a stop_request, the work is never stopped.
    if (!stop_request) return;
    std::string by = stop_request();
    if (!by.empty()) throw Interrupted{by};
}

bool FlashMemory::erase_memory_sectors() {
    LOG(DEBUG) << "Starting Memory erasing by sector";
    velk::Progress progress("Erasing", sectors, "sectors");
    uint32_t address = 0;
    // Sector s starts at s × sector_size(): with 65536-byte sectors, sector 3 starts at 0x030000.
    // write_enable precedes each erase because the EPCS write-enable latch clears after every
    // erase or program.
    for (unsigned s = 0; s < sectors; ++s) {
        check_stop();
        write_enable();
        instruction(address_instruction(sector_erase_instruction, address), sector_patience_ms);
        address += sector_size();
        progress.update(s + 1);
    }
    progress.finish(sectors);
    LOG(DEBUG) << "Memory erased";
    return true;
}

void FlashMemory::check_rpd_name(const std::string& path) {
    if (!path.ends_with(".rpd")) throw std::string("Doesn't seem to be an rpd file");
}

void FlashMemory::load_firmware(const std::string& path) {
    check_rpd_name(path);
    // Opened at the end so tellg gives the size, which is checked against the flash before
    // anything is read.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw "Cannot read " + path;
    const auto size = static_cast<uint64_t>(file.tellg());
    LOG(INFO) << "Firmware file " << path << " is " << size << " bytes long.";
    if (capacity() < size)
        throw std::string(
            "Firmware file seems too large. It does not fit into the detected flash memory.");
    file.seekg(0);
    programmed.resize(size);
    if (!file.read(reinterpret_cast<char*>(programmed.data()), static_cast<std::streamsize>(size)))
        throw "Cannot read " + path;
    // Reversed in place, so programmed holds exactly the bytes written and later compared.
    std::transform(programmed.begin(), programmed.end(), programmed.begin(), reverse_bits);
}

float FlashMemory::write_firmware() {
    velk::Progress progress("Programming", programmed.size(), "bytes");
    const auto start = std::chrono::steady_clock::now();
    uint32_t address = 0;
    for (size_t done = 0; done < programmed.size();) {
        check_stop();
        write_enable();
        // The last page may be short: 1000 bytes in 256-byte pages go out as 256, 256, 256 and 232
        // bytes at 0, 256, 512 and 768.
        const size_t n = std::min<size_t>(page_size, programmed.size() - done);
        std::vector<BYTE> page = address_instruction(page_program_instruction, address);
        page.insert(page.end(), programmed.begin() + static_cast<std::ptrdiff_t>(done),
                    programmed.begin() + static_cast<std::ptrdiff_t>(done + n));
        instruction(page, page_patience_ms);
        done += n;
        address += page_size;
        progress.update(done);
    }
    progress.finish(programmed.size());
    // The rate covers the programming loop only, not the erase or the verification.
    return bytes_per_second(programmed.size(), start);
}

void FlashMemory::verify(const std::vector<BYTE>& expected) {
    velk::Progress progress("Verifying", expected.size(), "bytes");
    for (size_t done = 0; done < expected.size();) {
        check_stop();
        // Chunks of at most 65536 bytes, the most one MpsseFlashPort read clocks in.
        const size_t n = std::min(expected.size() - done, size_t{65536});
        const std::vector<BYTE> got = port.transfer(
            address_instruction(read_bytes_instruction, static_cast<uint32_t>(done)), n);
        pin_values |= chip_select;
        const auto [at_expected, at_got] =
            std::mismatch(expected.begin() + static_cast<std::ptrdiff_t>(done),
                          expected.begin() + static_cast<std::ptrdiff_t>(done + n), got.begin());
        if (at_got != got.end()) {
            // The offset within the chunk plus the chunk's start gives the flash address reported.
            const size_t address = done + static_cast<size_t>(at_got - got.begin());
            char text[160];
            std::snprintf(text, sizeof text,
                          "Flash verification failed at address 0x%06zx: wrote 0x%02x, read "
                          "back 0x%02x",
                          address, unsigned{*at_expected}, unsigned{*at_got});
            throw std::string(text);
        }
        done += n;
        progress.update(done);
    }
    progress.finish(expected.size());
    LOG(INFO) << "Flash verified: " << expected.size() << " bytes";
}

void FlashMemory::log_bus_state() {
    const BYTE pins = read_pins();
    LOG(DEBUG) << "Bus state has config_done 0x" << hex_text(pins & config_done)
               << " and n_status 0x" << hex_text(pins & n_status);
}

void FlashMemory::hand_back() {
    // Chip select is raised while the programming directions still drive it; then the directions
    // change, fpga_enable goes high and fpga_off_flash goes low.
    pin_values |= chip_select;
    set_pins();
    pin_directions = handed_back_directions;
    pin_values = static_cast<BYTE>((pin_values | fpga_enable) & ~fpga_off_flash);
    set_pins();
    log_bus_state();
    // Drives the high-byte line high and low in turn, ten steps 100 ms apart (about a second),
    // then leaves it high.
    for (int i = 0; i < 10; ++i) {
        port.set_high_pins(i % 2 == 0);
        velk::sleep_ms(reconfiguration_pause_ms);
    }
    port.set_high_pins(true);
}

float FlashMemory::upload_firmware(const std::string& path) {
    log_bus_state();
    // The pins are first driven as they stand; then fpga_enable goes low and fpga_off_flash and
    // chip_select go high.
    set_pins();
    pin_values = static_cast<BYTE>((pin_values & ~fpga_enable) | fpga_off_flash | chip_select);
    set_pins();
    float rate = 0;
    try {
        set_flash_type(get_silicon_id());
        // The file is read and sized against the flash before anything is erased.
        load_firmware(path);
        erase_memory_sectors();
        LOG(DEBUG) << "Flash Memory erased";
        LOG(DEBUG) << "Starting firmware upload from " << path;
        rate = write_firmware();
        verify(programmed);
    } catch (const Interrupted& stop) {
        // The FPGA must not stay held off the flash, whatever the flash now holds.
        hand_back();
        interruption = stop.by;
        // rate is still 0 when the stop came before programming ended.
        return rate;
    } catch (...) {
        // A std::string failure of the hand-back is only logged, so the error that ended the
        // update is the one rethrown.
        try {
            hand_back();
        } catch (const std::string& error) {
            LOG(ERROR) << "Could not hand the flash back to the FPGA: " << error;
        }
        throw;
    }
    hand_back();
    return rate;
}
