// The board options the daemon and `kstx-sim usb` share, read from a command line: the boards
// they make and the time scale, whose bad values are refused with one clear message.
#include "daemon/board_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/options_error.h"

namespace {

namespace po = boost::program_options;

// Builds a fresh description each call and puts a program name first, because parse_command_line
// skips argv[0]; the pointers stay valid because `args` outlives the parse.
ksim::BoardOptions parse(std::vector<std::string> args) {
    po::options_description options;
    ksim::add_board_options(options);
    args.insert(args.begin(), "kstx-sim");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    po::variables_map vm;
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), options), vm);
    // notify runs the library's checks, so a refusal can be thrown here as well as from
    // read_board_options; the tests only check which message comes out.
    po::notify(vm);
    return ksim::read_board_options(vm);
}

TEST(SimBoardOptions, MakeTheBoardsWithTheirSeedAndTimeScale) {
    // No options: one board on the "default" profile, seed 1, time scale 1.
    const ksim::BoardOptions plain = parse({});
    ASSERT_EQ(plain.profiles.size(), 1u);
    EXPECT_EQ(plain.profiles[0].name, "default");
    EXPECT_EQ(plain.seed, 1u);
    EXPECT_EQ(plain.time_scale, 1.0);

    const ksim::BoardOptions b =
        parse({"--boards", "3", "-p", "no_tdc", "--seed", "9", "--time-scale", "12.5"});
    // The third of the three boards takes the profile named by -p.
    ASSERT_EQ(b.profiles.size(), 3u);
    EXPECT_EQ(b.profiles[2].name, "no_tdc");
    EXPECT_EQ(b.seed, 9u);
    EXPECT_EQ(b.time_scale, 12.5);
    // The "--option=value" form is read the same way.
    EXPECT_EQ(parse({"--time-scale=0.25"}).time_scale, 0.25);
}

TEST(SimBoardOptions, TimeScaleMustBeANumberAboveZero) {
    // Zero, negatives, words, the empty string, nan, inf and 1e999, which is too large for a
    // double, are all refused, each quoted as typed.
    for (const char* value : {"0", "-3", "0.0", "fast", "", "nan", "inf", "1e999"}) {
        SCOPED_TRACE(value);
        try {
            parse({"--time-scale", value});
            // Reaching this line means parse returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const po::error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("--time-scale must be a number above 0, not '") + value + "'");
        }
    }
}

TEST(SimBoardOptions, CablesAreTwoBoardNumbers) {
    const ksim::BoardOptions b = parse({"--boards", "4", "--cable", "1:2", "--cable", "4:3"});
    ASSERT_EQ(b.cables.size(), 2u);
    EXPECT_EQ(b.cables[0].text(), "1:2");
    // Each cable keeps the order it was typed in: "4:3" stays "4:3".
    EXPECT_EQ(b.cables[1].text(), "4:3");
    // These refusals concern the form only and come while parsing, even though no --boards was
    // given; whether each board exists is checked later, when the emulator is built.
    for (const char* value : {"1", "1:", ":2", "1-2", "a:b", "1:2:3", " 1:2", "1:+2", "1234:1"}) {
        SCOPED_TRACE(value);
        try {
            parse({"--cable", value});
            ADD_FAILURE() << "accepted";
        } catch (const po::error& e) {
            EXPECT_EQ(
                std::string(e.what()),
                std::string("--cable must be two board numbers like 1:2, not '") + value + "'");
        }
    }
}

// What a cable needs from the boards it connects, checked when the emulator makes them.
TEST(SimBoardOptions, CablesConnectTwoDifferentTdcBoardsOnOneTimeBase) {
    ksim::BoardProfile fast = *ksim::builtin_profile("default");
    fast.time_scale = 100;
    ksim::BoardProfile rare = *ksim::builtin_profile("default");
    rare.coincidence_rate = 5000;
    const ksim::BoardProfile plain = *ksim::builtin_profile("default");
    const ksim::BoardProfile no_tdc = *ksim::builtin_profile("no_tdc");
    struct Case {
        std::vector<ksim::BoardProfile> boards;
        std::vector<ksim::CableSpec> cables;
        const char* message;
    };
    // Boards count from 1 here; the second board's serial is KX0002, and the default coincidence
    // rate is 100000.
    const Case cases[] = {
        {{plain, plain},
         {{1, 3}},
         "--cable 1:3: there is no board 3 (the boards are numbered 1 to 2)"},
        {{plain, plain},
         {{0, 2}},
         "--cable 0:2: there is no board 0 (the boards are numbered 1 to 2)"},
        {{plain, plain}, {{2, 2}}, "--cable 2:2: a cable connects two different boards"},
        {{plain, plain, plain},
         {{1, 2}, {3, 2}},
         "--cable 3:2: board 2 is already on the cable 1:2"},
        {{plain, no_tdc}, {{1, 2}}, "--cable 1:2: board 2 (KX0002) has no TDC"},
        {{plain, fast},
         {{2, 1}},
         "--cable 2:1: the boards' emulated times run at different scales (100 and 1); the cable "
         "needs one time base"},
        {{plain, rare},
         {{1, 2}},
         "--cable 1:2: the boards' profiles disagree on coincidence_rate (100000 and 5000); the "
         "source they share has one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            // Building the emulator is the step expected to throw each case's message.
            ksim::Emulator emulator(c.boards, 1, 1, c.cables);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Each cable joins boards with the same time scale (1–2 plain, 3–4 fast), so both are
    // accepted; cable_of finds each cable from either of its boards, with the text still in typed
    // order.
    const ksim::Emulator two_cables({plain, plain, fast, fast}, 1, 1, {{2, 1}, {3, 4}});
    ASSERT_EQ(two_cables.cables().size(), 2u);
    EXPECT_EQ(two_cables.cable_of(*two_cables.boards()[0])->spec.text(), "2:1");
    EXPECT_EQ(two_cables.cable_of(*two_cables.boards()[3])->spec.text(), "3:4");
}

}  // namespace

// The library's own message for a value that holds its placeholder never ends; the daemon's
// quotes the value as typed (found by fuzzing the tool's options, which use the same library).
TEST(SimBoardOptions, ValueHoldingAPlaceholderIsQuotedAsTyped) {
    // Only this error type is caught and turned into the daemon's message; anything else thrown
    // propagates, and no throw gives "accepted".
    const auto refusal = [](const std::string& value) {
        try {
            parse({"--boards", value});
        } catch (po::error_with_option_name& e) {
            return ksim::options_error_message(e);
        }
        return std::string("accepted");
    };
    // The refusal of "plain" serves as the model: each placeholder text must give the same message
    // with only the quoted value swapped.
    const std::string plain = refusal("plain");
    ASSERT_NE(plain.find("'plain'"), std::string::npos) << plain;
    // These are texts the library treats as placeholders in its own messages; the daemon's message
    // must show them as typed.
    for (const std::string text : {"%value%", "%canonical_option%", "%option%x%"}) {
        std::string expected = plain;
        expected.replace(expected.find("plain"), 5, text);
        EXPECT_EQ(refusal(text), expected);
    }
}
