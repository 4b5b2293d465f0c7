// The EPCS serial configuration devices the boards carry: geometry, identification and the
// typical program and erase times of their datasheets. One table, in epcs_device.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksim {

struct EpcsDevice {
    const char* name;
    uint32_t sectors;
    uint32_t pages_per_sector;
    // Answer to read silicon ID (0xAB); none: the device does not obey it.
    std::optional<uint8_t> silicon_id;
    // Answer to read device identification (0x9F); none: the device does not obey it.
    std::optional<uint8_t> device_id;
    std::chrono::microseconds page_program_time;
    std::chrono::microseconds sector_erase_time;

    static constexpr uint32_t kPageBytes = 256;
    uint32_t sector_bytes() const { return pages_per_sector * kPageBytes; }
    uint32_t capacity() const { return sectors * sector_bytes(); }
};

// The device of that name ("EPCS16"), or none.
const EpcsDevice* find_epcs_device(const std::string& name);
std::vector<std::string> epcs_device_names();

}  // namespace ksim
