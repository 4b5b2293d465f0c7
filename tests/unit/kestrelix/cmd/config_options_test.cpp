// The option table of `config`: every limit it declares is enforced and quoted right by the help
// text, the declarations fill the fields, and options are found by name or by ASIC parameter.
#include "kestrelix/cmd/config_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <regex>
#include <set>

#include "thrown_by.h"

namespace {

namespace po = boost::program_options;
using namespace config_option;

// Merges the lambdas into one visitor. Exact matches for Number, Real, Channels and Shape beat the
// generic lambda, which catches every other kind.
template <typename... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// clang 14 deduces the cases of an aggregate only with a guide.
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

// The limits a row enforces, none for the rows without a check.
std::set<unsigned> limits(const ConfigOption& option) {
    // Returns a set, so a Shape whose two maxima are equal yields a single limit.
    return std::visit(Overloaded{
                          [](const Number& n) { return std::set<unsigned>{n.maximum}; },
                          [](const Real& r) { return std::set<unsigned>{r.maximum}; },
                          [](const Channels& c) { return std::set<unsigned>{c.maximum}; },
                          [](const Shape& s) {
                              return std::set<unsigned>{s.first_maximum, s.second_maximum};
                          },
                          [](const auto&) { return std::set<unsigned>{}; },
                      },
                      option.kind);
}

// Whether check_config_options accepts the values after `set` changed them.
std::string check_after(const std::function<void(ConfigValues&)>& set) {
    // Starts from the defaults, so each case changes one field and any error comes from that field
    // alone.
    ConfigValues values;
    set(values);
    // The tests read an empty result as acceptance; the defaults test below relies on this.
    return thrown_by([&] { check_config_options(values); });
}

TEST(ConfigOptionsTest, DefaultsPassEveryCheck) {
    EXPECT_EQ(check_after([](ConfigValues&) {}), "");
}

// Member pointers stored in each kind let one loop check every row. checked counts the rows
// visited, so adding or dropping a checked row changes the total.
TEST(ConfigOptionsTest, EveryLimitInTheTableIsEnforced) {
    int checked = 0;
    for (const ConfigOption& option : config_options()) {
        SCOPED_TRACE(option.name);
        if (const auto* n = std::get_if<Number>(&option.kind)) {
            const unsigned max = n->maximum;
            // max must pass and max + 1 must fail with a message quoting both. A maximum of 3
            // gives " out of range (4). Range: 0-3".
            EXPECT_EQ(check_after([&](ConfigValues& v) { v.*n->field = uint16_t(max); }), "");
            const std::string error =
                check_after([&](ConfigValues& v) { v.*n->field = uint16_t(max + 1); });
            EXPECT_NE(error.find(" out of range (" + std::to_string(max + 1) + "). Range: 0-" +
                                 std::to_string(max)),
                      std::string::npos)
                << error;
            // -1 is assigned without the uint16_t cast, so the negative value reaches the check as
            // typed.
            EXPECT_NE(check_after([&](ConfigValues& v) { v.*n->field = -1; }).find(" (-1). "),
                      std::string::npos);
            ++checked;
        } else if (const auto* r = std::get_if<Real>(&option.kind)) {
            // Sets both the number and the text the user typed. The expected message echoes the
            // text "max+1", not the number, which shows the error quotes the typed form.
            const auto typed = [&](double value, const std::string& text) {
                return check_after([&](ConfigValues& v) { v.*r->field = {value, text}; });
            };
            EXPECT_EQ(typed(r->maximum, "max"), "");
            EXPECT_EQ(typed(0, "0"), "");
            const std::string range = "). Range: 0-" + std::to_string(r->maximum);
            EXPECT_EQ(typed(r->maximum + 1, "max+1"),
                      "--" + std::string(option.name) + " out of range (max+1" + range);
            // A value just below zero, infinity and NaN must each be rejected; the wording is not
            // checked here.
            for (double bad : {-1e-9, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()})
                EXPECT_NE(typed(bad, "typed"), "") << bad;
            ++checked;
        } else if (const auto* c = std::get_if<Channels>(&option.kind)) {
            // The first element is a channel 0-15 and the second is bounded by the row's maximum.
            // Channel 15 passes; 16 and -1 fail, as does a second value of max + 1 or -1.
            EXPECT_EQ(check_after([&](ConfigValues& v) { v.*c->field = {15, c->maximum}; }), "");
            EXPECT_NE(check_after([&](ConfigValues& v) { v.*c->field = {3, c->maximum + 1}; }), "");
            EXPECT_NE(check_after([&](ConfigValues& v) { v.*c->field = {16, 0}; }), "");
            EXPECT_NE(check_after([&](ConfigValues& v) { v.*c->field = {-1, 0}; }), "");
            EXPECT_NE(check_after([&](ConfigValues& v) { v.*c->field = {0, -1}; }), "");
            ++checked;
        } else if (const auto* s = std::get_if<Shape>(&option.kind)) {
            // The check writes given, first and second back into values, so it runs on a kept
            // object that is inspected afterwards.
            ConfigValues values;
            values.*s->field = {s->first_maximum, s->second_maximum};
            EXPECT_EQ(thrown_by([&] { check_config_options(values); }), "");
            EXPECT_TRUE(values.*s->given);
            EXPECT_EQ(values.*s->first, s->first_maximum);
            EXPECT_EQ(values.*s->second, s->second_maximum);
            // Every out-of-range shape, in either position or negative, yields the same message
            // naming the row and its format.
            const std::string message = "Select a valid --" + std::string(option.name) +
                                        " configuration. Format " + s->format + ".";
            EXPECT_EQ(check_after([&](ConfigValues& v) {
                          v.*s->field = {s->first_maximum + 1, 0};
                      }),
                      message);
            EXPECT_EQ(check_after([&](ConfigValues& v) {
                          v.*s->field = {0, s->second_maximum + 1};
                      }),
                      message);
            EXPECT_EQ(check_after([&](ConfigValues& v) { v.*s->field = {-1, 0}; }), message);
            ++checked;
        }
    }
    // 19 numbers, 1 real, 5 channel lists and 3 lists of their own shape.
    EXPECT_EQ(checked, 28);
}

// Each "0-N" in a help text must be a limit the row actually checks: "Channels: 0-15" captures 15.
// A row without a check has an empty set, so any range quoted in its help fails.
TEST(ConfigOptionsTest, HelpTextsQuoteTheLimitsThatAreChecked) {
    const std::regex range("0-([0-9]+)");
    for (const ConfigOption& option : config_options()) {
        SCOPED_TRACE(option.name);
        const std::string help = option.help;
        const std::set<unsigned> checked = limits(option);
        for (std::sregex_iterator it(help.begin(), help.end(), range), end; it != end; ++it)
            EXPECT_EQ(checked.count(static_cast<unsigned>(std::stoul((*it)[1]))), 1u) << help;
    }
}

// A list of one value fills the channel and leaves the selector at 0. A list of three keeps the
// first two and ignores the rest.
TEST(ConfigOptionsTest, ShortListsKeepTheirFirstTwoValues) {
    ConfigValues values;
    values.d_mon = {7};
    values.v_mon = {3, 1};
    // The given, channel and selector fields are derived by the check, so it must run before they
    // are read.
    check_config_options(values);
    EXPECT_TRUE(values.d_mon_given);
    EXPECT_EQ(values.d_mon_ch, 7);
    EXPECT_EQ(values.d_mon_sel, 0);
    EXPECT_TRUE(values.v_mon_given);
    // pz was never set, so its given flag stays false.
    EXPECT_FALSE(values.pz_given);

    values.d_mon = {4, 1, 9};
    check_config_options(values);
    EXPECT_EQ(values.d_mon_ch, 4);
    EXPECT_EQ(values.d_mon_sel, 1);
}

// Parses a real command line. Options that are absent keep their declared defaults: trg_sel_asic
// 1, trg_sel_fpga 2, vth_eos not_given, fastor_enabled true and v_anode empty.
TEST(ConfigOptionsTest, DeclarationsFillTheFieldsWithTheirDefaults) {
    ConfigValues values;
    po::options_description desc;
    declare_config_options(desc, values);
    const char* argv[] = {"config", "-t", "3", "20", "--vth_pd", "300", "-c",
                          "-p",     "45", "9", "-D", "12.5",     "-k",  "--dis_trg_mon"};
    po::variables_map vm;
    // std::size counts the program name, so all 14 entries are passed.
    po::store(po::parse_command_line(static_cast<int>(std::size(argv)), argv, desc), vm);
    po::notify(vm);
    EXPECT_EQ(values.i_thch, (std::vector<int64_t>{3, 20}));
    EXPECT_EQ(values.vth_pd, 300);
    EXPECT_FALSE(values.keep_clock);
    EXPECT_EQ(values.pz_shaper, (std::vector<int64_t>{45, 9}));
    EXPECT_DOUBLE_EQ(values.trg_delay.value, 12.5);
    // The real option keeps the typed text next to the parsed value, for quoting in errors.
    EXPECT_EQ(values.trg_delay.text, "12.5");
    EXPECT_TRUE(values.th_mode);
    EXPECT_FALSE(values.trigger_mon_enabled);
    EXPECT_EQ(values.trg_sel_asic, 1);
    EXPECT_EQ(values.trg_sel_fpga, 2);
    EXPECT_EQ(values.vth_eos, ConfigValues::not_given);
    EXPECT_TRUE(values.fastor_enabled);
    EXPECT_TRUE(values.v_anode.empty());
}

// Values that a 16-bit or unsigned field would wrap arrive as typed; a real must be a number
// whole.
TEST(ConfigOptionsTest, DeclarationsKeepNegativeAndLargeValuesAsTyped) {
    ConfigValues values;
    po::options_description desc;
    declare_config_options(desc, values);
    // "-2", "-1" and "-0.5" are read as values of the preceding options, not as options.
    const char* argv[] = {"config", "--gain", "-2", "-T", "65536", "-t", "-1", "5", "-D", "-0.5"};
    po::variables_map vm;
    po::store(po::parse_command_line(static_cast<int>(std::size(argv)), argv, desc), vm);
    po::notify(vm);
    EXPECT_EQ(values.gain, -2);
    // 65536 does not fit in 16 bits and arrives unchanged.
    EXPECT_EQ(values.i_thcoarse, 65536);
    EXPECT_EQ(values.i_thch, (std::vector<int64_t>{-1, 5}));
    EXPECT_EQ(values.trg_delay.text, "-0.5");
    // Channel lists are checked before numbers.
    EXPECT_EQ(thrown_by([&] { check_config_options(values); }),
              "Wrong channel number (-1) in --i_thch option. Channels: 0-15");
    // With the channel list cleared, the check moves on to the numbers, and --gain is the one that
    // fails.
    values.i_thch.clear();
    EXPECT_EQ(thrown_by([&] { check_config_options(values); }),
              "--gain out of range (-2). Range: 0-3");

    // The real parser rejects trailing text, hex, a value that overflows a double and words. Each
    // one must throw the program_options invalid-argument error, and any value that is accepted
    // fails the test.
    for (const char* bad : {"12x", "0x10", "1e400", "five"}) {
        const char* args[] = {"config", "-D", bad};
        po::variables_map map;
        try {
            po::store(po::parse_command_line(3, args, desc), map);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const po::error& e) {
            EXPECT_EQ(std::string(e.what()), "the argument ('" + std::string(bad) +
                                                 "') for option '--trg_delay' is invalid");
        }
    }
}

TEST(ConfigOptionsTest, FindsAnOptionByItsNameOrByTheParameterItSets) {
    // letter '\0' means the option has no short form.
    struct Case {
        const char* name;
        const char* option;  // nullptr: none
        char letter;
    };
    // A name matches either an option name or the ASIC parameter it sets. An empty name, an
    // indexed parameter and a bare prefix find nothing.
    const Case cases[] = {
        {"i_thch", "i_thch", 't'},
        {"IthCh", "i_thch", 't'},
        {"IbITthCoarse", "i_thcoarse", 'T'},
        {"VthPD", "vth_pd", '\0'},
        {"FPRBSel", "fsm_mon", '\0'},
        {"config_file", "config_file", 'f'},
        {"", nullptr, '\0'},
        {"IthCh[3]", nullptr, '\0'},
        {"vth", nullptr, '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfigOption* found = find_config_option(c.name);
        if (c.option == nullptr) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        // ASSERT stops the case before found is dereferenced.
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->name, c.option);
        EXPECT_EQ(found->letter, c.letter);
    }
}

}  // namespace
