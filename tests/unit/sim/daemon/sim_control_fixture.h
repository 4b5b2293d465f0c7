// An emulator driven through its control commands, for the tests of those commands.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/emulator.h"
#include "daemon/control.h"

class SimControlFixture : public testing::Test {
  protected:
    SimControlFixture(const std::vector<std::string>& profiles, uint64_t seed,
                      double time_scale = 1, const std::vector<ksim::CableSpec>& cables = {})
        : emulator(ksim::assign_profiles(profiles, std::nullopt), seed, time_scale, cables) {}

    ksim::ControlAnswer run(const std::string& command) {
        return ksim::run_control(emulator, command);
    }
    // The answer of a command that must be accepted.
    std::string ok(const std::string& command) {
        const ksim::ControlAnswer a = run(command);
        EXPECT_TRUE(a.ok) << command << ": " << a.text;
        return a.text;
    }

    ksim::Emulator emulator;
};
