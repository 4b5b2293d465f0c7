// A device side for tests of the emulated FT2232: keeps what the host sent (and in which bit
// mode) and sends what a test queues.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "ft2232/ft_interface.h"

struct ScriptedPeer : ksim::InterfacePeer {
    std::vector<uint8_t> received;
    std::vector<uint8_t> modes;
    std::deque<uint8_t> ready;
    void from_host(uint8_t mode, std::span<const uint8_t> bytes) override {
        modes.push_back(mode);
        received.insert(received.end(), bytes.begin(), bytes.end());
    }
    size_t to_host(uint8_t, std::span<uint8_t> room) override {
        const size_t n = std::min(room.size(), ready.size());
        for (size_t i = 0; i < n; ++i) {
            room[i] = ready.front();
            ready.pop_front();
        }
        return n;
    }
};
