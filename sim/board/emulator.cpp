#include "board/emulator.h"

#include <stdexcept>

#include "profile/text_number.h"

namespace ksim {

std::vector<BoardProfile> assign_profiles(const std::vector<std::string>& profile_args,
                                          std::optional<int> board_count) {
    const int count =
        board_count.value_or(profile_args.empty() ? 1 : static_cast<int>(profile_args.size()));
    if (count < 1 || count > Emulator::kMaxBoards) {
        throw std::runtime_error("--boards must be between 1 and " +
                                 std::to_string(Emulator::kMaxBoards));
    }
    std::vector<BoardProfile> loaded;
    for (const std::string& arg : profile_args) loaded.push_back(resolve_profile(arg));
    if (loaded.empty()) loaded.push_back(*builtin_profile("default"));
    std::vector<BoardProfile> profiles;
    for (int i = 0; i < count; ++i) {
        profiles.push_back(loaded[std::min<size_t>(static_cast<size_t>(i), loaded.size() - 1)]);
    }
    return profiles;
}

Emulator::Emulator(const std::vector<BoardProfile>& profiles, uint64_t seed, double time_scale)
    : seed_(seed) {
    for (const BoardProfile& p : profiles) {
        auto board = std::make_unique<Board>(static_cast<int>(boards_.size()), p, seed, time_scale);
        for (const auto& other : boards_) {
            if (other->serial() == board->serial()) {
                throw std::runtime_error("boards " + std::to_string(other->index()) + " and " +
                                         std::to_string(board->index()) + " have the same serial " +
                                         board->serial());
            }
        }
        boards_.push_back(std::move(board));
    }
}

std::vector<Emulator::ListedDevice> Emulator::list_devices() const {
    std::vector<ListedDevice> list;
    for (const auto& board : boards_) {
        if (!board->plugged()) continue;
        for (const Board::Device& d : board->devices()) {
            list.push_back({board.get(), d.interface, d.record});
        }
    }
    return list;
}

Board* Emulator::find_board(const std::string& name) const {
    for (const auto& board : boards_) {
        if (board->serial() == name) return board.get();
    }
    const auto index = parse_text_number(name);
    if (index && *index < boards_.size()) return boards_[*index].get();
    return nullptr;
}

}  // namespace ksim
