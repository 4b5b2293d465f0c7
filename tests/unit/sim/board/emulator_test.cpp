// The boards of one emulator: how they take profiles, the device list that results, and the time
// their models run on.
#include "board/emulator.h"

#include <gtest/gtest.h>

namespace {

// With no names every board gets the default profile, with no count there is one board per name, a
// longer count repeats the last name and a shorter one cuts the list; for example two names with a
// count of 4 give no_tdc followed by three b_before_a. A count of 0, or one above kMaxBoards,
// throws.
TEST(SimProfile, BoardsTakeProfilesInOrderAndTheLastRepeats) {
    // Reduces a profile list to its names so that each result compares as plain strings.
    auto names = [](const std::vector<ksim::BoardProfile>& ps) {
        std::vector<std::string> n;
        for (const auto& p : ps) n.push_back(p.name);
        return n;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names(ksim::assign_profiles({}, std::nullopt)), Names{"default"});
    EXPECT_EQ(names(ksim::assign_profiles({}, 2)), (Names{"default", "default"}));
    EXPECT_EQ(names(ksim::assign_profiles({"no_tdc", "b_before_a"}, std::nullopt)),
              (Names{"no_tdc", "b_before_a"}));
    EXPECT_EQ(names(ksim::assign_profiles({"no_tdc", "b_before_a"}, 4)),
              (Names{"no_tdc", "b_before_a", "b_before_a", "b_before_a"}));
    EXPECT_EQ(names(ksim::assign_profiles({"no_tdc", "b_before_a"}, 1)), Names{"no_tdc"});
    EXPECT_THROW(ksim::assign_profiles({}, 0), std::runtime_error);
    EXPECT_THROW(ksim::assign_profiles({}, ksim::Emulator::kMaxBoards + 1), std::runtime_error);
}

// Two profiles with the same serial are enough to make the constructor throw.
TEST(SimEmulator, ListsPluggedBoardsAndRefusesDuplicateSerials) {
    ksim::BoardProfile fixed = *ksim::builtin_profile("default");
    fixed.serial = "SAME01";
    EXPECT_THROW(ksim::Emulator({fixed, fixed}, 1), std::runtime_error);

    // Board 0 runs extra_ftdi and board 1 runs default, so the device list shows both boards'
    // entries.
    ksim::Emulator emulator(ksim::assign_profiles({"extra_ftdi", "default"}, std::nullopt), 1);
    auto serials = [&] {
        std::vector<std::string> s;
        for (const auto& d : emulator.list_devices()) s.emplace_back(d.record.serial);
        return s;
    };
    using Serials = std::vector<std::string>;
    // Board 0 contributes three entries and board 1 two, and the list keeps board order.
    EXPECT_EQ(serials(), (Serials{"A50285BI", "KX0001A", "KX0001B", "KX0002A", "KX0002B"}));
    // Unplugging takes out only that board's entries, and plugging it back restores all five.
    emulator.boards()[0]->unplug();
    EXPECT_EQ(serials(), (Serials{"KX0002A", "KX0002B"}));
    emulator.boards()[0]->plug();
    EXPECT_EQ(serials().size(), 5u);

    // A board is found by its serial without the interface letter or by its index, in decimal or
    // hex; an index past the last board or an interface's full serial finds nothing.
    EXPECT_EQ(emulator.find_board("KX0002"), emulator.boards()[1].get());
    EXPECT_EQ(emulator.find_board("1"), emulator.boards()[1].get());
    EXPECT_EQ(emulator.find_board("0x0"), emulator.boards()[0].get());
    EXPECT_EQ(emulator.find_board("2"), nullptr);
    EXPECT_EQ(emulator.find_board("KX0002A"), nullptr);
}

// Each board's clock runs at the daemon's scale unless the board's profile sets its own.
TEST(SimEmulator, BoardsRunAtTheDaemonsTimeScaleUnlessTheirProfileSetsOne) {
    ksim::BoardProfile quick = *ksim::builtin_profile("default");
    quick.time_scale = 100;
    // The third argument is the daemon's scale; board 1's profile value of 100 overrides it.
    ksim::Emulator emulator({*ksim::builtin_profile("default"), quick}, 1, 2.5);
    EXPECT_EQ(emulator.boards()[0]->clock().scale(), 2.5);
    EXPECT_EQ(emulator.boards()[1]->clock().scale(), 100);
    // Without that argument the daemon's scale is 1, which a profile's own scale still overrides.
    EXPECT_EQ(ksim::Emulator({quick}, 1).boards()[0]->clock().scale(), 100);
    EXPECT_EQ(ksim::Emulator({*ksim::builtin_profile("default")}, 1).boards()[0]->clock().scale(),
              1);
}

}  // namespace
