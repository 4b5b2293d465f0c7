#include "flash/epcs_device.h"

namespace ksim {

namespace {

using std::chrono::microseconds;

// Typical times: page program 1.5 ms (2.5 ms on the EPCS128), sector erase 2 s. Only the
// EPCS128 answers read device identification; it does not obey read silicon ID.
const EpcsDevice kDevices[] = {
    {"EPCS1", 4, 128, 0x10, std::nullopt, microseconds(1500), microseconds(2'000'000)},
    {"EPCS4", 8, 256, 0x12, std::nullopt, microseconds(1500), microseconds(2'000'000)},
    {"EPCS16", 32, 256, 0x14, std::nullopt, microseconds(1500), microseconds(2'000'000)},
    {"EPCS64", 128, 256, 0x16, std::nullopt, microseconds(1500), microseconds(2'000'000)},
    {"EPCS128", 64, 1024, std::nullopt, 0x18, microseconds(2500), microseconds(2'000'000)},
};

}  // namespace

const EpcsDevice* find_epcs_device(const std::string& name) {
    for (const EpcsDevice& d : kDevices) {
        if (name == d.name) return &d;
    }
    return nullptr;
}

std::vector<std::string> epcs_device_names() {
    std::vector<std::string> names;
    for (const EpcsDevice& d : kDevices) names.emplace_back(d.name);
    return names;
}

}  // namespace ksim
