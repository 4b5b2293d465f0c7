// The options of `config` as one table, in the order of the help text: the option declarations,
// the range checks with their messages, and the lookup from an ASIC parameter to the option that
// sets it (for commands that print `config` lines) all come from it.
#pragma once

#include <boost/program_options.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace config_option {

// A real number with the text it was typed as, so that a refusal quotes what the user wrote.
struct TypedReal {
    double value;
    std::string text;  // empty when not given
};

// Parses a TypedReal for the options library: the whole text must be a number.
void validate(boost::any& holder, const std::vector<std::string>& texts, TypedReal*, int);

}  // namespace config_option

// What the options of `config` hold: one field per option, named after it (the inverted
// switches hold the positive flag), and what validation derives from the lists. Numbers and
// lists are held signed and wide, so that the checks see a negative or too large value as it was
// given, not wrapped: past the checks each is in its range.
struct ConfigValues {
    // The 16-bit options hold this when not given.
    static constexpr uint16_t not_given = 65535;

    bool auto_reload = false;
    int64_t calib_sel = not_given;
    int64_t trg_sel_asic = 1;
    int64_t trg_sel_fpga = 2;
    int64_t fsm_mon = not_given;
    bool trigger_mon_enabled = true;
    int64_t vth_pd = not_given;
    int64_t vth_eos = not_given;
    int64_t vth_soc = not_given;
    int64_t vth_eoc = not_given;
    int64_t pwidth_rst = not_given;
    int64_t pwidth_armed = not_given;
    int64_t pwidth_shaper = not_given;
    int64_t gain = not_given;
    int64_t gain_rl = not_given;
    std::string config_file;
    bool safe_reset = false;
    bool fpga_fsm = false;
    bool keep_clock = true;
    bool soft_trigg = false;
    std::vector<int64_t> v_anode;
    config_option::TypedReal trg_delay{-1, ""};
    int64_t v_clip = not_given;
    int64_t vin_lim = not_given;
    std::vector<int64_t> pz_shaper;
    bool th_mode = false;
    int64_t i_thcoarse = not_given;
    int64_t i_thtrgcoarse = not_given;
    int64_t i_thcluster = not_given;
    std::vector<int64_t> i_thch;
    std::vector<int64_t> i_trgthch;
    std::vector<int64_t> energy_oen;
    std::vector<int64_t> time_oen;
    bool fastor_enabled = true;
    std::vector<int64_t> v_mon;
    std::vector<int64_t> d_mon;
    int64_t d_mon_aux = not_given;

    bool pz_given = false;
    bool v_mon_given = false;
    bool d_mon_given = false;
    uint16_t res_pz = 0;
    uint16_t cap_pz = 0;
    uint16_t v_mon_ch = 0;
    uint16_t v_mon_sel = 0;
    uint16_t d_mon_ch = 0;
    uint16_t d_mon_sel = 0;
};

namespace config_option {

// A switch without a value: giving it stores `when_given`.
struct Switch {
    bool ConfigValues::*field;
    bool when_given;
};

struct Text {
    std::string ConfigValues::*field;
};

// A real number from 0 to `maximum` when given; `initial` when not.
struct Real {
    TypedReal ConfigValues::*field;
    double initial;
    unsigned maximum;
};

// A 16-bit value from 0 to `maximum`. A value equal to the not-given marker passes when the
// marker is the default. The message names the option `range_name` when set.
struct Number {
    int64_t ConfigValues::*field;
    int64_t initial = ConfigValues::not_given;
    unsigned maximum;
    const char* range_name = nullptr;
};

// <ch> <value> pairs of a per-channel parameter, channels 0-15.
struct Channels {
    std::vector<int64_t> ConfigValues::*field;
    unsigned maximum;
};

// A short list of fixed meaning: its first value goes to `first`, its second (0 when absent) to
// `second`; values after the second are ignored. `format` is quoted by the message.
struct Shape {
    std::vector<int64_t> ConfigValues::*field;
    bool ConfigValues::*given;
    uint16_t ConfigValues::*first;
    uint16_t ConfigValues::*second;
    unsigned first_maximum;
    unsigned second_maximum;
    size_t min_values;
    size_t max_values;
    const char* format;
};

using Kind = std::variant<Switch, Text, Real, Number, Channels, Shape>;

}  // namespace config_option

struct ConfigOption {
    const char* name;
    char letter;        // the short option, '\0' for none
    const char* param;  // the ASIC parameter (or per-channel family) it gives the value of, or ""
    config_option::Kind kind;
    const char* help;
};

std::span<const ConfigOption> config_options();

// The option called `name`, or the one giving the value of the ASIC parameter `name`; nullptr
// when there is none.
const ConfigOption* find_config_option(std::string_view name);

// Declares every option in table order, bound to its field of `values`.
void declare_config_options(boost::program_options::options_description& desc,
                            ConfigValues& values);

// Checks the <ch> <value> pairs of the per-channel option `name`: an even count, channels 0-15,
// values 0-`maximum`. Throws the std::string message quoting the first wrong pair.
void check_channel_pairs(const std::string& name, const std::vector<int64_t>& pairs,
                         unsigned maximum);

// Checks the lists and numbers in the documented order, which decides the message when several
// are wrong, and derives the fields that follow from the lists. Throws the std::string message
// of the first failing check, which quotes the value as it was typed.
void check_config_options(ConfigValues& values);
