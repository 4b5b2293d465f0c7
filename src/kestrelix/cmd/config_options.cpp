/*
 * Builds all options of `config` from one constant table of ConfigOption entries.
 * declare_config_options walks the table and uses semantic to bind each entry to its own field of
 * a ConfigValues object, so parsing writes straight into that object. check_config_options then
 * runs the range checks in check_order rather than table order, choosing the check by each entry's
 * Kind. The Shape checks also write the derived given flag and the two uint16_t fields.
 * find_config_option maps either an option name or an ASIC parameter name to its entry.
 */
#include "kestrelix/cmd/config_options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "kestrelix/kestrelix_board.h"
#include "velk/util/excerpt.h"

namespace po = boost::program_options;
using namespace config_option;

namespace {

using V = ConfigValues;

// Used as the max_values of d_mon, so any number of values from the first on passes the size
// check; check_shape reads only the first two.
constexpr size_t unlimited = std::numeric_limits<size_t>::max();

// Table order is declaration order and so help order. A `param` of "" has a first character of
// '\0', so find_config_option never matches it. Positional Number entries are field, initial,
// maximum: trg_sel_asic starts at 1 and trg_sel_fpga at 2, both with a maximum of 3. These two are
// never at the not-given marker.
const ConfigOption options[] = {
    {"auto_reload", '\0', "", Switch{&V::auto_reload, true},
     "Automatically reconfigure Kestrelix when the configuration file changes"},
    {"calib_sel", '\0', "CalibChSel", Number{.field = &V::calib_sel, .maximum = 15},
     "Selects which channel (0-15) receive the external calibration pulse"},
    {"trg_sel_asic", '\0', "TrgSel", Number{&V::trg_sel_asic, 1, 3},
     "ASIC trigger selector. 0 = Cluster, 1 = External, 2 = In Stage, 3 = NL ToT. NOT VALID "
     "NOW."},
    {"trg_sel_fpga", '\0', "", Number{&V::trg_sel_fpga, 2, 3},
     "FPGA trigger selector. 0 = Cluster, 1 = External, 2 = In Stage, 3 = NL ToT"},
    // Its message names the ASIC parameter, not the option.
    {"fsm_mon", '\0', "FPRBSel",
     Number{.field = &V::fsm_mon, .maximum = 15, .range_name = "FPRBSel"},
     "FSM dedicated monitoring port. Select monitoring state from 0 to 15. Only available "
     "from B-KSX-T-002-01 on."},
    {"dis_trg_mon", '\0', "", Switch{&V::trigger_mon_enabled, false},
     "Disables trigger monitoring via CLK_MON SMA connector."},
    {"vth_pd", '\0', "VthPD", Number{.field = &V::vth_pd, .maximum = 511},
     "Peak Detector (PD) threshold voltage configuration (0-511)"},
    {"vth_eos", '\0', "VthEoS", Number{.field = &V::vth_eos, .maximum = 511},
     "End of Shaping (EoS) threshold voltage configuration (0-511)"},
    {"vth_soc", '\0', "VthSoC", Number{.field = &V::vth_soc, .maximum = 511},
     "Start of Conversion (SoC) threshold voltage configuration (0-511)"},
    {"vth_eoc", '\0', "VthEoC", Number{.field = &V::vth_eoc, .maximum = 511},
     "End of Conversion (EoC) threshold voltage configuration (0-511)"},
    {"pwidth_rst", '\0', "MonoPWRst", Number{.field = &V::pwidth_rst, .maximum = 15},
     "Pulse width of the asynchronous FSM RST state (0-15)"},
    {"pwidth_armed", '\0', "MonoPWArmed", Number{.field = &V::pwidth_armed, .maximum = 15},
     "Pulse width of the asynchronous FSM ARMED state (0-15)"},
    {"pwidth_shaper", '\0', "MonoPWShTimer", Number{.field = &V::pwidth_shaper, .maximum = 15},
     "Pulse width controller of the End of Shaping (EoS) signal (0-15)"},
    {"gain", '\0', "G", Number{.field = &V::gain, .maximum = 3},
     "Current gain applied in the input stage of the energy paths"},
    {"gain_rl", '\0', "RL", Number{.field = &V::gain_rl, .maximum = 3},
     "Load resistor that converts the amplified current in the input stage into a voltage"},
    {"config_file", 'f', "", Text{&V::config_file}, "Load configuration from this file"},
    {"safe_reset", 's', "", Switch{&V::safe_reset, true},
     "Resets Kestrelix after each configuration"},
    {"fpga_fsm", 'S', "", Switch{&V::fpga_fsm, true}, "Kestrelix ASIC FSM controlled by the FPGA"},
    {"clk_disable", 'c', "", Switch{&V::keep_clock, false},
     "Disables FPGA system clock after this configuring command."},
    {"soft_trigg", 'G', "", Switch{&V::soft_trigg, true},
     "Assert when FPGA External Trigger is controlled by software (fast command)."},
    {"v_anode", 'a', "Vanode", Channels{&V::v_anode, 511},
     "Input channel voltage (Vanode[ch]: 0-511). Format: <ch> <value> [ <ch> <value> , ... ]"},
    {"trg_delay", 'D', "", Real{&V::trg_delay, -1, KestrelixBoard::trigger_delay_max_ns},
     "Sets trigger delay in nanoseconds (0-218451)"},
    {"v_clip", 'P', "VClip", Number{.field = &V::v_clip, .maximum = 511},
     "Control voltage to introduce a DC current in the signal path (0-511)"},
    {"vin_lim", 'L', "VinLim", Number{.field = &V::vin_lim, .maximum = 511},
     "Minimum DC voltage at the input stage (anode node) to ensure that input current mirror "
     "is in saturation (0-511)"},
    {"pz_shaper", 'p', "",
     Shape{&V::pz_shaper, &V::pz_given, &V::res_pz, &V::cap_pz, 63, 15, 2, 2,
           "<ResPZ> (0-63) <CapPZ> (0-15)"},
     "PZ Shaper parameters. Format <ResPZ> (0-63) <CapPZ> (0-15)"},
    {"th_mode", 'k', "THMode", Switch{&V::th_mode, true},
     "Sampler analog output selector. Low: peak detector. High: track and hold"},
    {"i_thcoarse", 'T', "IbITthCoarse", Number{.field = &V::i_thcoarse, .maximum = 63},
     "Global coarse threshold at the current comparator for time signal (0-63)"},
    {"i_thtrgcoarse", 'R', "IbTRGthCoarse", Number{.field = &V::i_thtrgcoarse, .maximum = 63},
     "Global coarse threshold at the current comparator for low level trigger (0-63)"},
    {"i_thcluster", 'U', "ICTth", Number{.field = &V::i_thcluster, .maximum = 63},
     "Global threshold at the current comparator for high level (cluster) trigger (0-63)"},
    {"i_thch", 't', "IthCh", Channels{&V::i_thch, 63},
     "Threshold at the current comparator for the time signal path (IthCh[ch]: 0-63). "
     "Format: <ch> <value> [ <ch> <value> , ... ]"},
    {"i_trgthch", 'r', "ITRGthCh", Channels{&V::i_trgthch, 63},
     "Threshold at the current comparator for the low level trigger path (ITRGthCh[ch]: "
     "0-63). Format: <ch> <value> [ <ch> <value> , ... ]"},
    {"energy_oen", 'e', "EnergyOutEn", Channels{&V::energy_oen, 1},
     "Linear ToT (energy) channel output enable. (0-1). Format: <ch> <value> [ <ch> <value> "
     ", ... ]"},
    {"time_oen", 'i', "TimeOutEn", Channels{&V::time_oen, 1},
     "Non-Linear ToT (time) channel output enable. (0-1). Format: <ch> <value> [ <ch> "
     "<value> , ... ]"},
    {"fastor_dis", 'O', "", Switch{&V::fastor_enabled, false},
     "Disables non-linear ToT LVDS output"},
    {"v_mon", 'm', "",
     Shape{&V::v_mon, &V::v_mon_given, &V::v_mon_ch, &V::v_mon_sel, 15, 1, 2, 2,
           "<ch> (0-15) <shaper=0/peak=1>"},
     "Sampled analog signal monitor (SMA U12). Format <ch> (0-15) <shaper=0/peak=1>"},
    {"d_mon", 'M', "",
     Shape{&V::d_mon, &V::d_mon_given, &V::d_mon_ch, &V::d_mon_sel, 15, 1, 1, unlimited,
           "<ch> (0-15) <outputs=0/FSM=1>"},
     "Digital outputs monitor (SMA U15). Format <number> (0-15) <FSM=0/outputs=1> (0-1)"},
    // Four bits of the MISC register.
    {"d_mon_aux", 'N', "", Number{.field = &V::d_mon_aux, .maximum = 15},
     "Auxiliary digital outputs monitor (SMA U5) (0-15)"},
};

// The order of the checks: the lists of their own shape, the channel lists, then the numbers.
constexpr std::string_view check_order[] = {
    "pz_shaper",    "v_mon",        "d_mon",         "v_anode",   "i_thch",     "i_trgthch",
    "time_oen",     "energy_oen",   "vth_pd",        "vth_eos",   "vth_soc",    "vth_eoc",
    "pwidth_rst",   "pwidth_armed", "pwidth_shaper", "gain",      "gain_rl",    "calib_sel",
    "trg_sel_fpga", "trg_sel_asic", "v_clip",        "vin_lim",   "i_thcoarse", "i_thtrgcoarse",
    "i_thcluster",  "fsm_mon",      "d_mon_aux",     "trg_delay",
};

// Merges the lambdas into one visitor that carries all their call operators, so std::visit calls
// the lambda whose parameter matches the alternative held.
template <typename... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// clang 14 deduces the cases of an aggregate only with a guide.
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

// Each returned semantic stores straight through the member pointer into `values`, so `values`
// must outlive parsing of the description it is added to.
po::value_semantic* semantic(const Kind& kind, ConfigValues& values) {
    return std::visit(
        Overloaded{
            [&](const Switch& s) -> po::value_semantic* {
                // The default is the opposite of when_given, and giving the option alone stores
                // when_given. For example, `--dis_trg_mon` stores false into trigger_mon_enabled,
                // and leaving it out keeps true.
                return po::value<bool>(&(values.*s.field))
                    ->default_value(!s.when_given)
                    ->implicit_value(s.when_given);
            },
            [&](const Text& t) -> po::value_semantic* {
                return po::value<std::string>(&(values.*t.field));
            },
            [&](const Real& r) -> po::value_semantic* {
                // The second default_value argument is the text shown for the default in help,
                // e.g. "-1" for trg_delay. The stored default has empty text, so check_real treats
                // it as not given.
                std::ostringstream initial;
                initial << r.initial;
                return po::value<TypedReal>(&(values.*r.field))
                    ->default_value(TypedReal{r.initial, ""}, initial.str());
            },
            [&](const Number& n) -> po::value_semantic* {
                // Most Number entries default to not_given, and set_on_change later skips that
                // marker.
                return po::value<int64_t>(&(values.*n.field))->default_value(n.initial);
            },
            [&](const Channels& c) -> po::value_semantic* {
                // multitoken lets one option take several following tokens, e.g. `-a 3 200 5 100`
                // yields {3, 200, 5, 100}.
                return po::value<std::vector<int64_t>>(&(values.*c.field))->multitoken();
            },
            [&](const Shape& s) -> po::value_semantic* {
                return po::value<std::vector<int64_t>>(&(values.*s.field))->multitoken();
            },
        },
        kind);
}

// For example, range_error("gain", "7", 3) gives "--gain out of range (7). Range: 0-3".
std::string range_error(const std::string& name, const std::string& typed, unsigned maximum) {
    return "--" + name + " out of range (" + typed + "). Range: 0-" + std::to_string(maximum);
}

void check_number(const std::string& name, const Number& n, const ConfigValues& values) {
    const int64_t value = values.*n.field;
    // The check is skipped only when the marker is also the default. For trg_sel_fpga (initial 2),
    // a typed 65535 does not pass here and fails the range check.
    if (n.initial == V::not_given && value == V::not_given) return;
    if (value < 0 || value > n.maximum)
        throw range_error(n.range_name ? n.range_name : name, std::to_string(value), n.maximum);
}

void check_real(const std::string& name, const Real& r, const ConfigValues& values) {
    const TypedReal& typed = values.*r.field;
    // Only the parser sets non-empty text, so empty text means not given and the -1 default is
    // never range-checked.
    if (typed.text.empty()) return;
    // Written this way round, NaN fails too.
    if (!(std::isfinite(typed.value) && typed.value >= 0 && typed.value <= r.maximum))
        throw range_error(name, velk::excerpt(typed.text), r.maximum);
}

void check_channels(const std::string& name, const Channels& c, const ConfigValues& values) {
    check_channel_pairs(name, values.*c.field, c.maximum);
}

// Shape lists carry a fixed meaning per position, so they are checked for count and for the ranges
// of their first two values, then copied into narrow fields.
void check_shape(const std::string& name, const Shape& s, ConfigValues& values) {
    const std::vector<int64_t>& list = values.*s.field;
    // The given flag is written before any check, so an empty list always records not given.
    values.*s.given = !list.empty();
    if (list.empty()) return;
    const auto within = [](int64_t value, unsigned maximum) {
        return value >= 0 && value <= maximum;
    };
    // Count bounds are checked before indexing, so list[0] exists. For example, pz_shaper `10`
    // alone fails min_values 2, while d_mon `5` passes with a minimum of 1.
    if (list.size() < s.min_values || list.size() > s.max_values ||
        !within(list[0], s.first_maximum) ||
        (list.size() > 1 && !within(list[1], s.second_maximum)))
        throw "Select a valid --" + name + " configuration. Format " + s.format + ".";
    // The narrowing is exact because both values were checked against maxima that are at most 63.
    // For example, d_mon `5 1 9` gives d_mon_ch 5 and d_mon_sel 1, and the 9 is dropped.
    values.*s.first = static_cast<uint16_t>(list[0]);
    // A one-value list such as d_mon `5` sets the second field to 0.
    values.*s.second = static_cast<uint16_t>(list.size() > 1 ? list[1] : 0);
}

}  // namespace

// The options library finds this overload by argument-dependent lookup for TypedReal targets.
void config_option::validate(boost::any& holder, const std::vector<std::string>& texts, TypedReal*,
                             int) {
    // Throws if the option occurs twice, so only one trg_delay value is kept.
    po::validators::check_first_occurrence(holder);
    const std::string& text = po::validators::get_single_string(texts);
    double value = 0;
    const char* end = text.data() + text.size();
    // The whole text must be consumed. "12ns" stops at 'n' and is rejected, "1e3" gives 1000, and
    // "-5" parses but later fails check_real. Leading spaces or '+' make from_chars fail.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) throw po::invalid_option_value(text);
    // The typed text is kept beside the value so that check_real can quote it.
    holder = TypedReal{value, text};
}

void check_channel_pairs(const std::string& name, const std::vector<int64_t>& pairs,
                         unsigned maximum) {
    // The odd-count error comes before any range check, so `-t 3` reports the format, not the
    // channel.
    if (pairs.size() % 2 != 0)
        throw "Wrong " + name + " format. Reminder: --" + name +
            " <ch> <value> [ <ch> <value> , ... ]";
    // Pairs are checked in order and the first bad one throws. For example, `-t 3 70` gives "Wrong
    // --i_thch parameter in channel #3 (70). Valid range: 0-63".
    for (size_t i = 0; i < pairs.size(); i += 2) {
        const int64_t ch = pairs[i];
        const int64_t value = pairs[i + 1];
        if (ch < 0 || ch > 15)
            throw "Wrong channel number (" + std::to_string(ch) + ") in --" + name +
                " option. Channels: 0-15";
        if (value < 0 || value > maximum)
            throw "Wrong --" + name + " parameter in channel #" + std::to_string(ch) + " (" +
                std::to_string(value) + "). Valid range: 0-" + std::to_string(maximum);
    }
}

// A view over the static table, valid for the whole run.
std::span<const ConfigOption> config_options() { return options; }

const ConfigOption* find_config_option(std::string_view name) {
    for (const ConfigOption& option : options) {
        // The first match in table order wins, and an option name is tried before its parameter
        // name.
        if (name == option.name || (*option.param != '\0' && name == option.param)) return &option;
    }
    return nullptr;
}

void declare_config_options(po::options_description& desc, ConfigValues& values) {
    for (const ConfigOption& option : options) {
        std::string names = option.name;
        // The ",x" suffix is the options library's syntax for adding a short name, e.g.
        // "config_file,f".
        if (option.letter != '\0') names += std::string(",") + option.letter;
        desc.add_options()(names.c_str(), semantic(option.kind, values), option.help);
    }
}

void check_config_options(ConfigValues& values) {
    for (std::string_view name : check_order) {
        // The result is dereferenced without a check, so each name in check_order must match a
        // table entry.
        const ConfigOption& option = *find_config_option(name);
        std::visit(Overloaded{
                       [&](const Number& n) { check_number(option.name, n, values); },
                       [&](const Real& r) { check_real(option.name, r, values); },
                       [&](const Channels& c) { check_channels(option.name, c, values); },
                       [&](const Shape& s) { check_shape(option.name, s, values); },
                       [](const auto&) {},
                   },
                   option.kind);
    }
}
