/*
 * Builds the daemon's boards from their profiles and joins pairs of them by coincidence cables.
 * assign_profiles picks one profile per board. The constructor makes the boards on one shared
 * epoch, rejects duplicate serials, then adds each cable. Adding a cable checks both ends and
 * hands each board its end of a shared wire and hit source. Lookups scan boards_ and cables_
 * linearly.
 */
#include "board/emulator.h"

#include <array>
#include <sstream>
#include <stdexcept>

#include "profile/text_number.h"
#include "tdc/seeded_draw.h"

namespace ksim {

namespace {

constexpr uint64_t kCableSourceKey = 0x4353ull << 48;  // "CS"

}  // namespace

std::vector<BoardProfile> assign_profiles(const std::vector<std::string>& profile_args,
                                          std::optional<int> board_count) {
    // Without --boards the count follows the profile list, at least 1: three profiles give three
    // boards.
    const int count =
        board_count.value_or(profile_args.empty() ? 1 : static_cast<int>(profile_args.size()));
    if (count < 1 || count > Emulator::kMaxBoards) {
        throw std::runtime_error("--boards must be between 1 and " +
                                 std::to_string(Emulator::kMaxBoards));
    }
    std::vector<BoardProfile> loaded;
    // Every profile argument is resolved, even ones beyond the board count, so a bad one throws
    // either way.
    for (const std::string& arg : profile_args) loaded.push_back(resolve_profile(arg));
    if (loaded.empty()) loaded.push_back(*builtin_profile("default"));
    std::vector<BoardProfile> profiles;
    for (int i = 0; i < count; ++i) {
        // Clamped to the last loaded profile: profiles {a, b} with four boards give a, b, b, b.
        profiles.push_back(loaded[std::min<size_t>(static_cast<size_t>(i), loaded.size() - 1)]);
    }
    return profiles;
}

Emulator::Emulator(const std::vector<BoardProfile>& profiles, uint64_t seed, double time_scale,
                   const std::vector<CableSpec>& cables)
    : seed_(seed) {
    // One host instant for every board, so their emulated clocks start together, as a cable needs.
    const auto epoch = EmulatedClock::HostClock::now();
    for (const BoardProfile& p : profiles) {
        auto board =
            std::make_unique<Board>(static_cast<int>(boards_.size()), p, seed, time_scale, epoch);
        for (const auto& other : boards_) {
            if (other->serial() == board->serial()) {
                throw std::runtime_error("boards " + std::to_string(other->index()) + " and " +
                                         std::to_string(board->index()) + " have the same serial " +
                                         board->serial());
            }
        }
        boards_.push_back(std::move(board));
    }
    // Cables come after all boards exist, since they refer to boards by number.
    for (const CableSpec& c : cables) add_cable(c);
}

void Emulator::add_cable(const CableSpec& spec) {
    const std::string name = "--cable " + spec.text() + ": ";
    const int count = static_cast<int>(boards_.size());
    // Cable ends are 1-based: with three boards only 1 to 3 are accepted.
    for (const int n : {spec.first, spec.second}) {
        if (n < 1 || n > count) {
            throw std::runtime_error(name + "there is no board " + std::to_string(n) +
                                     " (the boards are numbered 1 to " + std::to_string(count) +
                                     ")");
        }
    }
    if (spec.first == spec.second) {
        throw std::runtime_error(name + "a cable connects two different boards");
    }
    // Board n sits at boards_[n - 1].
    Board& a = *boards_[static_cast<size_t>(spec.first - 1)];
    Board& b = *boards_[static_cast<size_t>(spec.second - 1)];
    for (Board* board : {&a, &b}) {
        // A board takes part in at most one cable.
        if (const Cable* other = cable_of(*board)) {
            throw std::runtime_error(name + "board " + std::to_string(board->index() + 1) +
                                     " is already on the cable " + other->spec.text());
        }
        if (!board->has_tdc()) {
            throw std::runtime_error(name + "board " + std::to_string(board->index() + 1) + " (" +
                                     board->serial() + ") has no TDC");
        }
    }
    auto number = [](double v) {
        std::ostringstream out;
        out << v;
        return out.str();
    };
    if (a.clock().scale() != b.clock().scale()) {
        throw std::runtime_error(name + "the boards' emulated times run at different scales (" +
                                 number(a.clock().scale()) + " and " + number(b.clock().scale()) +
                                 "); the cable needs one time base");
    }
    if (a.profile().coincidence_rate != b.profile().coincidence_rate) {
        throw std::runtime_error(name + "the boards' profiles disagree on coincidence_rate (" +
                                 std::to_string(a.profile().coincidence_rate) + " and " +
                                 std::to_string(b.profile().coincidence_rate) +
                                 "); the source they share has one");
    }
    Cable cable{spec, &a, &b, std::make_unique<CrtCable>()};
    // Depends only on the emulator seed and this cable's position in cables_ (0 for the first), so
    // both ends build their hits from the same value.
    const uint64_t source_seed = seeded_bits(seed_, kCableSourceKey, cables_.size());
    const std::array<Board*, 2> ends{&a, &b};
    for (unsigned end = 0; end < 2; ++end) {
        Board& own = *ends[end];
        const Board& other = *ends[1 - end];
        // Each end gets hits built from the shared seed plus its own and the far board's profile
        // and seed, with the arguments swapped between the two ends.
        SharedHits hits =
            shared_hits_for(source_seed, own.profile(), own.seed(), other.profile(), other.seed());
        own.connect_cable(*cable.wire, end, std::move(hits));
    }
    // The wire is held through unique_ptr, so its address, handed to both boards, stays put when
    // cables_ grows and the Cable moves.
    cables_.push_back(std::move(cable));
}

const Emulator::Cable* Emulator::cable_of(const Board& board) const {
    for (const Cable& c : cables_) {
        if (c.first == &board || c.second == &board) return &c;
    }
    return nullptr;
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
        // A serial match is tried first, so a serial that also reads as a number wins over the
        // index.
        if (board->serial() == name) return board.get();
    }
    const auto index = parse_text_number(name);
    // Indexes here are 0-based, unlike the 1-based cable numbers; one at or past the board count
    // finds nothing.
    if (index && *index < boards_.size()) return boards_[*index].get();
    return nullptr;
}

}  // namespace ksim
