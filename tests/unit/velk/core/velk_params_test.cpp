// The parameter model: field arithmetic, composed parameters, one transfer per direction with
// verification, and the text form with its number parsing and line errors.
#include "velk/core/velk_params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "kestrelix_fake_asic.h"

namespace {

// Every test gets a new VelkParams built on the board of SpiBoardTest, with fixed constructor
// arguments.
class VelkParamsTest : public SpiBoardTest {
  protected:
    void SetUp() override {
        SpiBoardTest::SetUp();
        params = std::make_unique<VelkParams>(VelkSPI{board.get(), 2, 0, 3, true, 9}, 16);
    }
    std::unique_ptr<VelkParams> params;
    // Writes text to a file named after the current test in gtest's temp directory and returns its
    // path; calling it again in the same test overwrites that file.
    std::string temp_file(const std::string& text) {
        const std::string path = ::testing::TempDir() + "velk_params_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ofstream(path) << text;
        return path;
    }
};

// "wide" covers all 16 bits of bank 0; "mid" is 6 bits from bit 1 (mask 0x7E). Clearing mid gives
// 0xFFFF & ~0x7E = 0xFF81. Setting 0x7F keeps only its low six bits, 0x3F, without a warning.
TEST_F(VelkParamsTest, FieldsAreMaskedAndLeaveTheRestOfTheBank) {
    params->defineParam("wide", 0, 0, 16);
    params->defineParam("mid", 0, 1, 6);
    params->set_value("wide", 0xFFFF);
    params->set_value("mid", 0);
    EXPECT_EQ(params->bank_values().at(0), 0xFF81u);
    params->set_value("mid", 0x7F);
    EXPECT_EQ(params->get_value("mid"), 0x3F);
    EXPECT_EQ(params->bank_values().at(0), 0xFFFFu);
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());
}

// "both" puts hi above lo's 4 bits, so its width is 6: 45 = 0b101101 gives lo 13 and hi 2. 64
// needs 7 bits, so it logs the size warning and both reads back as 0.
TEST_F(VelkParamsTest, ComposedParameterSplitsAcrossItsChildren) {
    params->defineParam("hi", 1, 0, 2);
    params->defineParam("lo", 2, 4, 4);
    params->defineComposedParam("both", "hi", "lo");
    EXPECT_EQ(params->get_width("both"), 6);
    params->set_value("both", 45);
    EXPECT_EQ(params->get_value("lo"), 13);
    EXPECT_EQ(params->get_value("hi"), 2);
    EXPECT_EQ(params->get_value("both"), 45);
    EXPECT_TRUE(logs.at(el::Level::Warning).empty());
    params->set_value("both", 64);
    EXPECT_EQ(params->get_value("both"), 0);
    EXPECT_EQ(
        logs.at(el::Level::Warning),
        (std::vector<std::string>{
            "Data size for composed param both is bigger than the total size of their children"}));
}

TEST_F(VelkParamsTest, DefinitionAndAccessErrorsName) {
    params->defineParam("a", 0, 0, 4);
    // Returns the thrown string, or "no error" when the action throws nothing.
    const auto error_of = [](auto&& action) {
        try {
            action();
        } catch (const std::string& e) {
            return e;
        }
        return std::string("no error");
    };
    EXPECT_EQ(error_of([&] { params->defineParam("a", 1, 0, 4); }),
              "Already registered configuration register: a");
    EXPECT_EQ(error_of([&] { params->defineComposedParam("c", "a", "zz"); }),
              "Parameter zz has not previously been defined. Required when defining composed c");
    EXPECT_EQ(error_of([&] { params->set_value("nope", 1); }),
              "Parameter nope has not been defined");
    EXPECT_EQ(error_of([&] { params->get_value("nope"); }), "Parameter nope has not been defined");
}

// Banks 0 to 38, with 0x26 read-only, leave 38 writable banks. The first transfer writes them as
// bank << 16 | value (bank 5 is 0x050105). The second reads them back with bit 23 set (0x850000).
// The fake ignores writes to bank 5, so it reads back 0 and exactly one mismatch is logged.
TEST_F(VelkParamsTest, DumpWritesWritableBanksOnceThenReadsThemBackAndReportsMismatches) {
    for (uint8_t reg = 0; reg < 39; ++reg) {
        const std::string name = "p" + std::to_string(reg);
        if (reg == 0x26)
            params->defineROParam(name, reg, 0, 4);
        else
            params->defineParam(name, reg, 0, 16);
        params->set_value(name, static_cast<uint16_t>(0x100 + reg));
    }
    asic.read_only = {0x26, 0x05};  // bank 5 fails to store
    params->dump_to_spi();
    ASSERT_EQ(asic.transfers.size(), 2u);
    ASSERT_EQ(asic.transfers[0].size(), 38u);
    ASSERT_EQ(asic.transfers[1].size(), 38u);
    EXPECT_EQ(asic.transfers[0][5], 0x050105u);
    EXPECT_EQ(asic.transfers[1][5], 0x850000u);
    EXPECT_EQ(asic.transfers[0].back(), 0x250125u);
    EXPECT_EQ(logs.at(el::Level::Error),
              (std::vector<std::string>{
                  "Mismatch configuring registry 0x5, expected 0x105 and got 0x0",
                  "There where 1 registers that did not properly store the configured value"}));
    EXPECT_TRUE(logs.has(el::Level::Debug, "All 38 registers configured and tested"));
}

// One transfer reads every defined bank, the read-only one included (0x800000 | 0x26 << 16 =
// 0xA60000). print_register_values then logs each bank at Info with four hex digits.
TEST_F(VelkParamsTest, ReadFromSpiReadsEveryBankIncludingReadOnlyOnes) {
    params->defineParam("a", 0x01, 0, 16);
    params->defineROParam("v", 0x26, 0, 4);
    asic.banks[0x01] = 0x1234;
    asic.banks[0x26] = 0x0002;
    params->read_from_spi();
    ASSERT_EQ(asic.transfers.size(), 1u);
    EXPECT_EQ(asic.transfers[0], (std::vector<uint32_t>{0x810000, 0xA60000}));
    EXPECT_EQ(params->get_value("a"), 0x1234);
    EXPECT_EQ(params->get_value("v"), 2);
    logs.clear();
    params->print_register_values();
    EXPECT_EQ(logs.at(el::Level::Info),
              (std::vector<std::string>{"REG 0x0001 = 0x1234", "REG 0x0026 = 0x0002"}));
}

// Output follows definition order. hi and lo are hidden once composed into both, and a's comment
// is printed just before a as lines starting with #. Values are hex until set_hex_output(false)
// switches them to decimal.
TEST_F(VelkParamsTest, TextListsCommentsAndValuesInDefinitionOrderWithoutChildren) {
    params->defineParam("z", 0, 0, 8);
    params->defineParam("hi", 1, 0, 2);
    params->defineParam("lo", 1, 2, 4);
    params->defineComposedParam("both", "hi", "lo");
    params->add_comment("a", "\n IO:\n");
    params->defineParam("a", 2, 0, 16);
    params->set_value("z", 200);
    params->set_value("both", 45);
    EXPECT_EQ(params->to_string(), "z = 0xc8\nboth = 0x2d\n#\n# IO:\n# \na = 0x0\n");
    params->set_hex_output(false);
    EXPECT_EQ(params->to_string(), "z = 200\nboth = 45\n#\n# IO:\n# \na = 0\n");
}

// Accepted forms are 0x hex, a leading 0 for octal (037 = 31), plain decimal, and spaces around
// the name and "=". A later line overrides an earlier one, and 0x7f is masked to 63 by the 6-bit
// field.
TEST_F(VelkParamsTest, LoadParsesEveryNumberBaseAndNamesTheFaultyLine) {
    params->defineParam("IthCh[3]", 3, 1, 6);
    params->defineParam("hi", 1, 0, 2);
    params->defineParam("lo", 1, 2, 4);
    params->defineComposedParam("both", "hi", "lo");
    struct Case {
        std::string text;
        uint16_t value;
    };
    for (const Case& c : {Case{"# comment\nIthCh[3] = 0x1f\n", 31}, Case{"IthCh[3] = 037\n", 31},
                          Case{"IthCh[3]=5\n", 5}, Case{"  IthCh[3]  =  12  \n", 12},
                          Case{"IthCh[3] = 1\nIthCh[3] = 0x7f\n", 63}}) {
        params->load_from_file(temp_file(c.text));
        EXPECT_EQ(params->get_value("IthCh[3]"), c.value) << c.text;
    }
    params->load_from_file(temp_file("lo = 3\n"));  // a child can still be set by name
    EXPECT_EQ(params->get_value("lo"), 3);

    struct Bad {
        std::string text;
        std::string error;
    };
    for (const Bad& b : {Bad{"IthCh[3] = 4\n\nIthCh[3] = 5\n", "Line 2 does not seem to have a ="},
                         Bad{"IthCh[3] 4\n", "Line 1 does not seem to have a ="},
                         Bad{"nope = 1\n", "Parameter nope has not been defined"},
                         Bad{"IthCh[3] = x1\n", "Line 1: value 'x1' is not a number"}}) {
        try {
            params->load_from_file(temp_file(b.text));
            ADD_FAILURE() << "no error for " << b.text;
        } catch (const std::string& error) {
            EXPECT_EQ(error, b.error);
        }
    }
    EXPECT_EQ(params->get_value("IthCh[3]"), 4);  // lines before the faulty one were applied
}

// Reading settings checks the whole file and leaves the shadow alone, so a faulty file is
// refused before it changes anything; apply() then sets them in file order.
TEST_F(VelkParamsTest, ReadSettingsChecksEveryLineWithoutTouchingTheShadow) {
    params->defineParam("IthCh[3]", 3, 1, 6);
    params->defineParam("lo", 1, 2, 4);
    params->set_value("IthCh[3]", 9);
    const std::vector<VelkParams::Setting> settings =
        params->read_settings(temp_file("# c\nIthCh[3] = 0x1f\nlo = 3\nIthCh[3] = 4\n"));
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings[1].name, "lo");
    EXPECT_EQ(settings[1].value, 3);
    EXPECT_EQ(params->get_value("IthCh[3]"), 9);
    params->apply(settings);
    EXPECT_EQ(params->get_value("IthCh[3]"), 4);
    EXPECT_EQ(params->get_value("lo"), 3);

    // Names or values of 200 bytes appear in messages cut to 80 characters plus their size. Since
    // read_settings never touches the shadow, the valid first line of a faulty file leaves
    // IthCh[3] at 4.
    const std::string long_name(200, 'n');
    struct Bad {
        std::string text;
        std::string error;
    };
    for (const Bad& b :
         {Bad{"IthCh[3] = 1\nlo 2\n", "Line 2 does not seem to have a ="},
          Bad{"IthCh[3] = 1\nnope = 1\n", "Parameter nope has not been defined"},
          Bad{"IthCh[3] = 1\n" + long_name + " = 1\n",
              "Parameter " + long_name.substr(0, 80) + "... (200 bytes) has not been defined"},
          Bad{"IthCh[3] = 1\nlo = " + long_name + "\n",
              "Line 2: value '" + long_name.substr(0, 80) + "... (200 bytes)' is not a number"}}) {
        try {
            params->read_settings(temp_file(b.text));
            ADD_FAILURE() << "no error for " << b.text;
        } catch (const std::string& error) {
            EXPECT_EQ(error, b.error);
        }
        EXPECT_EQ(params->get_value("IthCh[3]"), 4);
    }
}

// A FIFO would block a plain open until a writer comes: it is refused at once.
TEST_F(VelkParamsTest, LoadRefusesAFileThatIsNotRegular) {
    const std::string fifo = ::testing::TempDir() + "velk_params_fifo";
    // Removes a FIFO left by an earlier run, so mkfifo can create it again.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& load : std::vector<std::function<void()>>{
             [&] { params->load_from_file(fifo); }, [&] { params->read_settings(fifo); }}) {
        try {
            load();
            ADD_FAILURE() << "no error";
        } catch (const std::string& error) {
            EXPECT_EQ(error,
                      "Cannot read configuration file " + fifo + ": it is not a regular file");
        }
    }
    std::remove(fifo.c_str());
}

// Saving replaces longer old content entirely, and an unwritable path throws. Loading a missing
// file is not an error and changes nothing, while a directory throws without the regular-file
// suffix.
TEST_F(VelkParamsTest, SaveWritesTheTextAndReportsAPathItCannotWrite) {
    params->defineParam("a", 0, 0, 8);
    params->set_value("a", 7);
    const std::string path = temp_file("old content that is longer\n");
    params->save_to_file(path);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a = 0x7\n");
    try {
        params->save_to_file("/nonexistent-dir/x.txt");
        ADD_FAILURE() << "no error";
    } catch (const std::string& error) {
        EXPECT_EQ(error, "Cannot write configuration file /nonexistent-dir/x.txt");
    }
    params->load_from_file("/nonexistent-dir/x.txt");  // a missing file reads as empty
    EXPECT_EQ(params->get_value("a"), 7);
    try {
        params->load_from_file(::testing::TempDir());
        ADD_FAILURE() << "no error";
    } catch (const std::string& error) {
        EXPECT_EQ(error, "Cannot read configuration file " + ::testing::TempDir());
    }
}

}  // namespace
