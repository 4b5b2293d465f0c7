// The emulator's true discriminators and SiPMs (`ctl discriminators`), for checking what the
// scans measured.
#pragma once

#include <array>
#include <set>
#include <string>

#include "harness.h"

struct DiscriminatorTruth {
    struct Level {
        double baseline = 0;  // fine LSB where the duty cycle is one half
        double noise = 0;     // LSB
    };
    struct Sipm {
        double dark_rate_hz = 0;
        double crosstalk = 0;  // probability of one more photo-electron
        double gain_lsb = 0;   // LSB per photo-electron at the shown time coarse value
    };
    unsigned time_coarse = 0;
    unsigned trigger_coarse = 0;
    std::array<Level, 16> time{};
    std::array<Level, 16> trigger{};
    Level cluster;
    std::array<Sipm, 16> sipm{};
    std::set<unsigned> dead;
};

// The truth of board 0 at its current coarse values, or at the given ones.
DiscriminatorTruth discriminator_truth(const SimDaemon& sim, const std::string& coarse = "");
