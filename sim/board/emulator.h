// The set of emulated boards of one daemon and the device list the driver shows for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "profile/profile.h"
#include "tdc/crt_cable.h"

namespace ksim {

// Board i takes the i-th profile; the last one repeats when there are more boards than profiles.
// Without a board count there is one board per profile, or one board. Throws std::runtime_error
// on a count out of range or a profile that cannot be loaded.
std::vector<BoardProfile> assign_profiles(const std::vector<std::string>& profile_args,
                                          std::optional<int> board_count);

// A coincidence cable between two boards, numbered as people count them: 1 is the first board
// (KX0001 by default).
struct CableSpec {
    int first = 0;
    int second = 0;
    std::string text() const { return std::to_string(first) + ":" + std::to_string(second); }
};

class Emulator {
  public:
    static constexpr int kMaxBoards = 64;

    struct Cable {
        CableSpec spec;
        Board* first;
        Board* second;
        std::unique_ptr<CrtCable> wire;
    };

    struct ListedDevice {
        Board* board;
        FtInterface* interface;
        simwire::DeviceRecord record;
    };

    // Throws std::runtime_error when two boards end up with the same serial or a cable cannot
    // connect its boards (a board that does not exist or has no TDC, a board on two cables or
    // on both ends of one, boards whose emulated times or shared sources differ). `time_scale`
    // is the speed of emulated time on boards whose profile does not set one. All boards'
    // emulated times start together.
    Emulator(const std::vector<BoardProfile>& profiles, uint64_t seed, double time_scale = 1,
             const std::vector<CableSpec>& cables = {});

    uint64_t seed() const { return seed_; }
    const std::vector<std::unique_ptr<Board>>& boards() const { return boards_; }
    const std::vector<Cable>& cables() const { return cables_; }
    // The cable `board` is on, or null.
    const Cable* cable_of(const Board& board) const;

    // Every device of every plugged board, in device-index order.
    std::vector<ListedDevice> list_devices() const;

    // A board by its index (decimal or 0x-hex) or by its serial; null if there is none.
    Board* find_board(const std::string& name) const;

  private:
    void add_cable(const CableSpec& spec);

    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<Cable> cables_;
    uint64_t seed_;
};

}  // namespace ksim
