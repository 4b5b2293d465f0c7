// The EPCS configuration flash of the board, programmed through a FlashPort while the FPGA is
// held off it: silicon ID and geometry, sector erase, page programming (each byte's bits
// reversed, as the flash hands them to the FPGA least significant first), read-back
// verification, and the whole update with the flash handed back at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "velk/firmware/flash_port.h"

struct EpcsGeometry {
    const char* name;
    BYTE mbit;
    uint8_t sectors;
    uint16_t pages_per_sector;
    uint16_t page_size;
};

class FlashMemory {
  public:
    static const std::vector<EpcsGeometry>& geometries();

    explicit FlashMemory(FlashPort& port);

    void set_pins();
    BYTE read_pins();
    BYTE spi_transfer(const BYTE* data, int len, bool read_back);
    BYTE read_status();
    // Polls the status every millisecond while a write is in progress; throws once the flash
    // has stayed busy for `patience_ms`.
    void wait_while_busy(unsigned patience_ms);
    void write_enable();
    BYTE get_silicon_id();
    void set_flash_type(int mbit);
    bool erase_memory_sectors();
    // Refuses a file name that is not an .rpd file.
    static void check_rpd_name(const std::string& path);
    // Reads an .rpd file and checks that it fits the detected flash; keeps its bytes with their
    // bits reversed, as they are programmed.
    void load_firmware(const std::string& path);
    // Programs the loaded file page by page; returns bytes per second.
    float write_firmware();
    // Reads the flash back and compares it with what was programmed; throws at the first
    // difference.
    void verify(const std::vector<BYTE>& programmed);
    float upload_firmware(const std::string& path);

    uint64_t capacity() const;
    uint32_t sector_size() const;

    // Asked between pages and sectors; a non-empty answer (the signal's name) stops the work,
    // the flash is handed back and upload_firmware returns with `interruption` set to it.
    std::function<std::string()> stop_request;
    std::string interruption;

  private:
    struct Interrupted {
        std::string by;
    };
    void check_stop();
    // The instruction without read-back, then the wait for its end.
    void instruction(std::span<const BYTE> bytes, unsigned patience_ms);
    void log_bus_state();
    void hand_back();

    FlashPort& port;
    BYTE pin_values = 0;
    BYTE pin_directions = 0x9B;
    BYTE flash_size = 0;
    uint8_t sectors = 0;
    uint16_t pages_per_sector = 0;
    uint16_t page_size = 0;
    // The file's bytes as programmed (bits reversed), kept for the verification.
    std::vector<BYTE> programmed;
};

// The byte with its bit order reversed: bit 0 becomes bit 7.
BYTE reverse_bits(BYTE b);
