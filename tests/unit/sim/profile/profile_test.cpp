// Board profiles: built-in names, profile files and their errors.
#include "profile/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

TEST(SimProfile, FileOverridesItsBaseKeyByKey) {
    // The base built-in profile supplies every key, and later lines override it one key at a time.
    // Lines starting with # and blank lines are skipped, and spaces around a value are trimmed.
    // Numbers may be written in hex with 0x. The profile's name is the second argument.
    const ksim::BoardProfile p = ksim::parse_profile_text(
        "# a board with a newer firmware\n"
        "base = no_tdc\n"
        "\n"
        "  serial = QA0042  \n"
        "board_id = B-KSX-T-007-02\n"
        "date = 2020/01/02 03:04:05\n"
        "spi_masters = 0x2\n"
        "daq_writers = 3\n"
        "writer_bits = 8 16 0x20\n"
        "list_b_first = 1\n"
        "tdc_hit_rate = 250000\n"
        "hit_log_capacity = 1000000\n"
        "time_scale = 2.5\n",
        "lab.profile");
    EXPECT_EQ(p.name, "lab.profile");
    // Keys the file does not give keep the base's values.
    EXPECT_EQ(p.firmware_id, "KSX_DAQ");  // from the base
    EXPECT_EQ(p.tdc_channels, 0);
    EXPECT_EQ(p.serial, "QA0042");
    EXPECT_EQ(p.board_id, "B-KSX-T-007-02");
    EXPECT_EQ(p.date, "2020/01/02 03:04:05");
    EXPECT_EQ(p.spi_masters, 2);
    // A list value is split on spaces, and each item may be hex: 0x20 becomes 32.
    EXPECT_EQ(p.writer_bits, (std::vector<uint8_t>{8, 16, 32}));
    EXPECT_TRUE(p.list_b_first);
    EXPECT_EQ(p.tdc_hit_rate, 250000u);
    EXPECT_EQ(p.hit_log_capacity, 1000000u);
    // The file raises hit_log_capacity above the built-in default of 262144.
    EXPECT_EQ(ksim::builtin_profile("default")->hit_log_capacity, 262144u);
    EXPECT_EQ(p.time_scale, 2.5);
    EXPECT_FALSE(ksim::builtin_profile("no_tdc")->time_scale);  // the daemon's, unless set
}

TEST(SimProfile, CoincidenceKeysDescribeTheBoardOnACable) {
    const ksim::BoardProfile plain = *ksim::builtin_profile("default");
    EXPECT_EQ(plain.coincidence_rate, 100000u);
    EXPECT_EQ(plain.coincidence_jitter_ps, 0);
    EXPECT_EQ(plain.coincidence_window_ns, 5);
    // An unset channel list means every channel, which differs from an empty list.
    EXPECT_FALSE(plain.coincidence_channels);  // every channel
    const ksim::BoardProfile p = ksim::parse_profile_text(
        "coincidence_rate = 20000\ncoincidence_jitter_ps = 37.5\ncoincidence_window_ns = 2.5\n"
        "coincidence_channels = 3 1\n",
        "cable.profile");
    EXPECT_EQ(p.coincidence_rate, 20000u);
    EXPECT_EQ(p.coincidence_jitter_ps, 37.5);
    EXPECT_EQ(p.coincidence_window_ns, 2.5);
    // The channels keep the order they were written in, 3 then 1.
    EXPECT_EQ(p.coincidence_channels, (std::vector<uint8_t>{3, 1}));
    // An empty value gives an empty list rather than an unset one, whereas an empty number such as
    // tdc_channels is an error.
    EXPECT_EQ(ksim::parse_profile_text("coincidence_channels =\n", "none").coincidence_channels,
              std::vector<uint8_t>{});
}

// A profile text together with the exact message it must raise.
struct BadFile {
    const char* text;
    const char* message;  // expected in the error, with file and line
};

// Each message starts with file:line, counting lines from 1 and including comment lines. A
// negative number fails as not a number rather than as out of range. For hit_log_capacity, 0 gets
// the range message while a value above the limit gets the generic one. The daq_writers case is
// checked against the base's two writer_bits values and is reported on the daq_writers line.
const BadFile bad_files[] = {
    {"colour = blue\n", "bad.profile:1: unknown key 'colour'"},
    {"# fine\ntdc_channels = 256\n", "bad.profile:2: 256 is above 255"},
    {"tdc_channels = four\n", "bad.profile:1: 'four' is not a number"},
    {"tdc_channels = -1\n", "bad.profile:1: '-1' is not a number"},
    {"tdc_channels =\n", "bad.profile:1: '' is not a number"},
    {"list_b_first = 2\n", "bad.profile:1: 2 is above 1"},
    {"serial = ABCDEFGHIJKLMNO\n", "bad.profile:1: value is 15 bytes long, at most 14 allowed"},
    // A profile file could not carry it back (found by fuzzing).
    {"build = 1\r2\n", "bad.profile:1: value holds a carriage return"},
    {"serial =\n", "bad.profile:1: serial must not be empty"},
    {"spi_masters = 15\n", "bad.profile:1: 15 is above 14"},
    {"just words\n", "bad.profile:1: expected 'key = value'"},
    {"build = 1\nbuild = 2\n", "bad.profile:2: key 'build' already given on line 1"},
    {"build = 1\nbase = default\n", "bad.profile:2: 'base' must come before every other key"},
    {"base = fancy\n", "bad.profile:1: unknown built-in profile 'fancy'"},
    {"daq_writers = 3\n", "bad.profile:1: writer_bits lists 2 value(s) but daq_writers is 3"},
    {"writer_bits = 1 2 x\n", "bad.profile:1: 'x' is not a number"},
    {"time_scale = 0\n", "bad.profile:1: time_scale must be a number above 0, not '0'"},
    {"time_scale = fast\n", "bad.profile:1: time_scale must be a number above 0, not 'fast'"},
    {"tdc_hit_rate = 10000001\n", "bad.profile:1: 10000001 is above 10000000"},
    {"hit_log_capacity = 0\n", "bad.profile:1: hit_log_capacity must be 1 to 16777216"},
    {"hit_log_capacity = 16777217\n", "bad.profile:1: 16777217 is above 16777216"},
    {"coincidence_rate = 10000001\n", "bad.profile:1: 10000001 is above 10000000"},
    {"coincidence_jitter_ps = -1\n", "bad.profile:1: '-1' is not a number from 0 to 10000"},
    {"coincidence_jitter_ps = 10001\n", "bad.profile:1: '10001' is not a number from 0 to 10000"},
    {"coincidence_window_ns = nan\n", "bad.profile:1: 'nan' is not a number from 0 to 1000"},
    {"coincidence_window_ns = 2ns\n", "bad.profile:1: '2ns' is not a number from 0 to 1000"},
    {"coincidence_channels = 0 x\n", "bad.profile:1: 'x' is not a number"},
};

// Each text must throw runtime_error with exactly the expected message. Being accepted, or
// throwing with any other message, fails the case.
TEST(SimProfile, FileErrorsNameTheFileAndLine) {
    for (const BadFile& c : bad_files) {
        SCOPED_TRACE(c.text);
        try {
            ksim::parse_profile_text(c.text, "bad.profile");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The allowed length depends on the key. A firmware_id of 255 bytes passes and a build of 256 is
// refused, while board_id is refused already at 62 bytes.
TEST(SimProfile, StringsLongerThanTheProtocolCarriesAreRefused) {
    const std::string ok = "firmware_id = " + std::string(255, 'x') + "\n";
    EXPECT_EQ(ksim::parse_profile_text(ok, "f").firmware_id.size(), 255u);
    EXPECT_THROW(ksim::parse_profile_text("build = " + std::string(256, 'x') + "\n", "f"),
                 std::runtime_error);
    EXPECT_THROW(ksim::parse_profile_text("board_id = " + std::string(62, 'x') + "\n", "f"),
                 std::runtime_error);
}

// Register 6: bit 7 set for the Conservative TDC, coarse timestamp bits below; register 7:
// coarse width bits above, fine bits below.
TEST(SimProfile, BuiltInTdcsDeclareTheirImplementationAndLayout) {
    struct Case {
        const char* name;
        bool tdc;
        uint8_t channels;
        uint8_t reg6;
        uint8_t reg7;
    };
    // Bit 7 of reg6 marks the Conservative TDC: 0x9A is 0x80 | 0x1A, and the other TDC boards use
    // 0x1A with that bit clear. Boards without a TDC have zero channels and zero registers.
    const Case cases[] = {
        {"default", true, 4, 0x1A, 0x88},
        {"tdc_conservative", true, 4, 0x9A, 0x86},
        {"old_firmware", true, 4, 0x1A, 0x88},
        {"no_tdc", false, 0, 0, 0},
        {"daq40", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ksim::BoardProfile p = *ksim::builtin_profile(c.name);
        // Whether a board has a TDC is judged here by "TDC" appearing in its firmware_id.
        EXPECT_EQ(p.firmware_id.find("TDC") != std::string::npos, c.tdc);
        EXPECT_EQ(p.tdc_channels, c.channels);
        EXPECT_EQ(p.tdc_reg6, c.reg6);
        EXPECT_EQ(p.tdc_reg7, c.reg7);
    }
}

TEST(SimProfile, ArgumentsNameFilesOrBuiltins) {
    // In these cases an argument with a slash or ending in .profile names a file, and a bare word
    // names a built-in profile.
    EXPECT_TRUE(ksim::names_profile_file("boards/lab"));
    EXPECT_TRUE(ksim::names_profile_file("lab.profile"));
    EXPECT_FALSE(ksim::names_profile_file("default"));
    EXPECT_EQ(ksim::resolve_profile("old_firmware").date, "2017/06/12 16:40:11");
    EXPECT_THROW(ksim::resolve_profile("fancy"), std::runtime_error);
    try {
        ksim::resolve_profile("/nonexistent/dir/x.profile");
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const std::runtime_error& e) {
        // A file that cannot be read is reported as its path followed by a fixed text.
        EXPECT_EQ(std::string(e.what()),
                  "/nonexistent/dir/x.profile: cannot read the profile file");
    }
}

TEST(SimProfile, LoadsAFileFromDisk) {
    char dir[] = "/tmp/sim_profile_XXXXXX";
    // mkdtemp replaces the XXXXXX in place to make a new directory, so runs do not collide.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/two.profile";
    // The temporary stream is flushed and closed at the end of this statement, before
    // resolve_profile reads the file.
    std::ofstream(path) << "serial = TWO1\nref_clk_mhz = 50\n";
    const ksim::BoardProfile p = ksim::resolve_profile(path);
    EXPECT_EQ(p.serial, "TWO1");
    EXPECT_EQ(p.ref_clk_mhz, 50);
    // A profile loaded from disk is named by the path it was resolved from.
    EXPECT_EQ(p.name, path);
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
