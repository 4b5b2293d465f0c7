// The board options the daemon and `kstx-sim usb` share, read from a command line: the boards
// they make and the time scale, whose bad values are refused with one clear message.
#include "daemon/board_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace po = boost::program_options;

ksim::BoardOptions parse(std::vector<std::string> args) {
    po::options_description options;
    ksim::add_board_options(options);
    args.insert(args.begin(), "kstx-sim");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    po::variables_map vm;
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), options), vm);
    po::notify(vm);
    return ksim::read_board_options(vm);
}

TEST(SimBoardOptions, MakeTheBoardsWithTheirSeedAndTimeScale) {
    const ksim::BoardOptions plain = parse({});
    ASSERT_EQ(plain.profiles.size(), 1u);
    EXPECT_EQ(plain.profiles[0].name, "default");
    EXPECT_EQ(plain.seed, 1u);
    EXPECT_EQ(plain.time_scale, 1.0);

    const ksim::BoardOptions b =
        parse({"--boards", "3", "-p", "no_tdc", "--seed", "9", "--time-scale", "12.5"});
    ASSERT_EQ(b.profiles.size(), 3u);
    EXPECT_EQ(b.profiles[2].name, "no_tdc");
    EXPECT_EQ(b.seed, 9u);
    EXPECT_EQ(b.time_scale, 12.5);
    EXPECT_EQ(parse({"--time-scale=0.25"}).time_scale, 0.25);
}

TEST(SimBoardOptions, TimeScaleMustBeANumberAboveZero) {
    for (const char* value : {"0", "-3", "0.0", "fast", "", "nan", "inf", "1e999"}) {
        SCOPED_TRACE(value);
        try {
            parse({"--time-scale", value});
            ADD_FAILURE() << "accepted";
        } catch (const po::error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("--time-scale must be a number above 0, not '") + value + "'");
        }
    }
}

}  // namespace
