// The set of emulated boards of one daemon and the device list the driver shows for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "profile/profile.h"

namespace ksim {

// Board i takes the i-th profile; the last one repeats when there are more boards than profiles.
// Without a board count there is one board per profile, or one board. Throws std::runtime_error
// on a count out of range or a profile that cannot be loaded.
std::vector<BoardProfile> assign_profiles(const std::vector<std::string>& profile_args,
                                          std::optional<int> board_count);

class Emulator {
  public:
    static constexpr int kMaxBoards = 64;

    struct ListedDevice {
        Board* board;
        FtInterface* interface;
        simwire::DeviceRecord record;
    };

    // Throws std::runtime_error when two boards end up with the same serial. `time_scale` is
    // the speed of emulated time on boards whose profile does not set one.
    Emulator(const std::vector<BoardProfile>& profiles, uint64_t seed, double time_scale = 1);

    uint64_t seed() const { return seed_; }
    const std::vector<std::unique_ptr<Board>>& boards() const { return boards_; }

    // Every device of every plugged board, in device-index order.
    std::vector<ListedDevice> list_devices() const;

    // A board by its index (decimal or 0x-hex) or by its serial; null if there is none.
    Board* find_board(const std::string& name) const;

  private:
    std::vector<std::unique_ptr<Board>> boards_;
    uint64_t seed_;
};

}  // namespace ksim
