// Profile files: one `key = value` per line, '#' at the start of a line makes it a comment.
// An optional first key `base` names the built-in profile the file starts from ("default" if
// absent); every other key replaces one field of it, and `name` replaces the name the profile
// shows (the file path by default). Unknown keys, repeated keys, bad numbers
// and strings that cannot travel (see the limits in profile.h) are errors that name the file and
// the line.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "clock/emulated_clock.h"
#include "flash/epcs_device.h"
#include "profile/profile.h"
#include "profile/text_number.h"

namespace ksim {

namespace {

// The file is read up to one byte past this cap (1 << 20 = 1048576 bytes), so a file of exactly 1
// MiB passes and one of 1048577 bytes can be told apart and refused.
constexpr size_t kMaxProfileFileBytes = 1 << 20;

// Spaces, tabs and carriage returns go from both ends, so CRLF files parse like LF files; an
// all-blank line becomes "", which the parser skips. Example: " \tkey = 5\r" gives "key = 5".
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Every error it raises starts with "origin:line: ". It keeps origin by reference, so the string
// passed in must outlive it; parse_profile_text passes its own argument, which lives for the whole
// call.
class LineError {
  public:
    LineError(const std::string& origin, int line) : origin_(origin), line_(line) {}
    // Always throws, so a caller can carry on after a check as if the value were good.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(origin_ + ":" + std::to_string(line_) + ": " + what);
    }

  private:
    const std::string& origin_;
    int line_;
};

// Takes decimal or 0x-hex through parse_text_number, which needs the whole text to be digits.
// Example with max 255: "0x100" is 256 and fails as "0x100 is above 255".
uint64_t parse_number(const std::string& text, uint64_t max, const LineError& err) {
    const auto value = parse_text_number(text);
    if (!value) err.fail("'" + text + "' is not a number");
    if (*value > max) err.fail(text + " is above " + std::to_string(max));
    return *value;
}

// A decimal number from 0 to max.
double parse_decimal(const std::string& text, double max, const LineError& err) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // An empty text leaves end on the terminating '\0', so it must be refused on its own; *end !=
    // '\0' refuses trailing text; the negated comparisons also refuse NaN, which fails every
    // comparison, and infinity, which is above max.
    if (text.empty() || *end != '\0' || !(value >= 0) || !(value <= max)) {
        // lround only shapes the message, e.g. a max of 10000.0 prints as "10000".
        err.fail("'" + text + "' is not a number from 0 to " + std::to_string(std::lround(max)));
    }
    return value;
}

// 0 to 255, decimal or hex.
uint8_t parse_byte(const std::string& text, const LineError& err) {
    return static_cast<uint8_t>(parse_number(text, 255, err));
}

std::string checked_string(const std::string& text, size_t max, const LineError& err) {
    // A line break inside the value could not be written back to a profile file.
    if (text.find('\r') != std::string::npos) err.fail("value holds a carriage return");
    // size() counts bytes, so multi-byte UTF-8 characters use up the limit faster than their count
    // suggests.
    if (text.size() > max) {
        err.fail("value is " + std::to_string(text.size()) + " bytes long, at most " +
                 std::to_string(max) + " allowed");
    }
    return text;
}

// Each branch either sets its one field or throws. A throw abandons the whole profile under
// construction, so a field briefly holding a refused value (spi_word_bytes or hit_log_capacity of
// 0) never reaches a caller.
void apply_key(BoardProfile& p, const std::string& key, const std::string& value,
               const LineError& err) {
    // Both helpers capture value and err, so each branch names only its field and its limit.
    auto text = [&](std::string& field, size_t max) { field = checked_string(value, max, err); };
    auto byte = [&](uint8_t& field) { field = parse_byte(value, err); };

    if (key == "serial") {
        if (value.empty()) err.fail("serial must not be empty");
        text(p.serial, kMaxSerial);
    } else if (key == "board_id") {
        text(p.board_id, kMaxBoardId);
    } else if (key == "firmware_id") {
        text(p.firmware_id, kMaxProfileString);
    } else if (key == "build") {
        text(p.build, kMaxProfileString);
    } else if (key == "date") {
        text(p.date, kMaxProfileString);
    } else if (key == "git_version") {
        text(p.git_version, kMaxProfileString);
    } else if (key == "device_name") {
        text(p.device_name, kMaxProfileString);
    } else if (key == "list_b_first") {
        // A max of 1 makes this a 0/1 flag: "2" fails, and "0x1" is read as 1.
        p.list_b_first = parse_number(value, 1, err) == 1;
    } else if (key == "extra_ftdi") {
        p.extra_ftdi = parse_number(value, 1, err) == 1;
    } else if (key == "name") {
        if (value.empty()) err.fail("name must not be empty");
        text(p.name, kMaxProfileString);
    } else if (key == "flash") {
        if (!find_epcs_device(value)) {
            std::string known;
            // Builds the list of known devices for the message, e.g. "EPCS1, EPCS4".
            for (const std::string& n : epcs_device_names())
                known += (known.empty() ? "" : ", ") + n;
            err.fail("unknown flash '" + value + "' (one of " + known + ")");
        }
        p.flash = value;
    } else if (key == "i2c_masters") {
        byte(p.i2c_masters);
    } else if (key == "jtag_masters") {
        byte(p.jtag_masters);
    } else if (key == "spi_masters") {
        p.spi_masters = static_cast<uint8_t>(parse_number(value, kMaxSpiMasters, err));
    } else if (key == "spi_word_bytes") {
        // parse_number sets the upper limit of 8; the check below sets the lower limit of 1.
        p.spi_word_bytes = static_cast<uint8_t>(parse_number(value, 8, err));
        if (p.spi_word_bytes == 0) err.fail("spi_word_bytes must be 1 to 8");
    } else if (key == "daq_writers") {
        byte(p.daq_writers);
    } else if (key == "tdc_channels") {
        byte(p.tdc_channels);
    } else if (key == "tdc_reg6") {
        byte(p.tdc_reg6);
    } else if (key == "tdc_reg7") {
        byte(p.tdc_reg7);
    } else if (key == "daq_max_rate") {
        byte(p.daq_max_rate);
    } else if (key == "tdc_min_pwidth") {
        byte(p.tdc_min_pwidth);
    } else if (key == "ref_clk_mhz") {
        byte(p.ref_clk_mhz);
    } else if (key == "daq_frame_rate") {
        p.daq_frame_rate = static_cast<uint32_t>(parse_number(value, UINT32_MAX, err));
    } else if (key == "tdc_hit_rate") {
        p.tdc_hit_rate = static_cast<uint32_t>(parse_number(value, kMaxTdcHitRate, err));
    } else if (key == "hit_log_capacity") {
        p.hit_log_capacity = static_cast<uint32_t>(parse_number(value, kMaxHitLogCapacity, err));
        // parse_number lets 0 through, so zero is refused here.
        if (p.hit_log_capacity == 0) err.fail("hit_log_capacity must be 1 to 16777216");
    } else if (key == "coincidence_rate") {
        p.coincidence_rate = static_cast<uint32_t>(parse_number(value, kMaxTdcHitRate, err));
    } else if (key == "coincidence_jitter_ps") {
        p.coincidence_jitter_ps = parse_decimal(value, kMaxCoincidenceJitterPs, err);
    } else if (key == "coincidence_window_ns") {
        p.coincidence_window_ns = parse_decimal(value, kMaxCoincidenceWindowNs, err);
    } else if (key == "coincidence_channels") {
        // Words split on whitespace, e.g. "0 3 5" gives {0, 3, 5}. An empty value stores an empty
        // list, meaning no channels, which differs from leaving the key out and keeping the base's
        // value.
        std::vector<uint8_t> channels;
        std::istringstream words(value);
        for (std::string word; words >> word;) channels.push_back(parse_byte(word, err));
        p.coincidence_channels = channels;
    } else if (key == "time_scale") {
        p.time_scale = parse_time_scale(value);
        // An empty result from parse_time_scale means the text was refused.
        if (!p.time_scale) err.fail("time_scale must be a number above 0, not '" + value + "'");
    } else if (key == "writer_bits") {
        // Cleared first, so the file's list replaces the base's list instead of adding to it. Its
        // length is checked against daq_writers only after the last line, since daq_writers may
        // come later in the file.
        p.writer_bits.clear();
        std::istringstream words(value);
        for (std::string word; words >> word;) p.writer_bits.push_back(parse_byte(word, err));
    } else {
        err.fail("unknown key '" + key + "'");
    }
}

}  // namespace

// The profile starts as the built-in "default" and each line changes it in file order. The caller
// gets either a complete profile or a runtime_error naming origin and a line.
BoardProfile parse_profile_text(const std::string& text, const std::string& origin) {
    BoardProfile profile = *builtin_profile("default");
    // Holds every key given, base included: this catches duplicates, enforces the rule that base
    // comes first, and tells whether name was set.
    std::map<std::string, int> seen;  // key -> line it was given on
    std::istringstream lines(text);
    int number = 0;
    int writer_bits_line = 0;
    for (std::string raw; std::getline(lines, raw);) {
        // Counts every physical line, blank and comment lines included, so error numbers match
        // what an editor shows.
        ++number;
        const LineError err(origin, number);
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        // The split is at the first '=', so a value may itself hold '='. Example: "name = a=b"
        // gives key "name" and value "a=b".
        const auto eq = line.find('=');
        if (eq == std::string::npos) err.fail("expected 'key = value'");
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // This check runs before the key is applied, so a second "base" is caught here too.
        if (const auto it = seen.find(key); it != seen.end()) {
            err.fail("key '" + key + "' already given on line " + std::to_string(it->second));
        }
        if (key == "base") {
            // Loading the base replaces the whole profile, which would throw away any key applied
            // before it.
            if (!seen.empty()) err.fail("'base' must come before every other key");
            const auto base = builtin_profile(value);
            if (!base) err.fail("unknown built-in profile '" + value + "'");
            profile = *base;
        } else {
            apply_key(profile, key, value, err);
        }
        if (key == "writer_bits") writer_bits_line = number;
        seen.emplace(key, number);
    }
    // Runs after every line, so a base profile's own name gives way to the path unless the file
    // sets name itself.
    if (!seen.contains("name")) profile.name = origin;
    if (profile.writer_bits.size() != profile.daq_writers) {
        // The error points at the writer_bits line, or at the last line when the file has none.
        // Example: the file sets daq_writers = 3 but keeps the base's two writer_bits, so the
        // error names the final line.
        const LineError err(origin, writer_bits_line ? writer_bits_line : number);
        err.fail("writer_bits lists " + std::to_string(profile.writer_bits.size()) +
                 " value(s) but daq_writers is " + std::to_string(profile.daq_writers));
    }
    return profile;
}

BoardProfile load_profile_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot read the profile file");
    std::string text;
    text.resize(kMaxProfileFileBytes + 1);
    // Reads at most cap + 1 bytes; gcount gives how many actually arrived, and the text is cut to
    // that.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxProfileFileBytes) {
        throw std::runtime_error(path + ": the profile file is larger than 1 MiB");
    }
    return parse_profile_text(text, path);
}

// The limits and defaults in this text are literals, not read from the constants the parser checks
// against.
std::string profile_file_help() {
    return "Profile files: one 'key = value' per line, '#' starts a comment line.\n"
           "  base (first key: a built-in profile to start from, default \"default\"),\n"
           "  serial (at most 14 chars), board_id (at most 61 chars), firmware_id, build,\n"
           "  date, git_version, device_name (at most 255 bytes), list_b_first (0/1),\n"
           "  extra_ftdi (0/1: an FT232R listed before the board), name (the name ctl boards\n"
           "  shows; default: the file path), flash (EPCS1, EPCS4, EPCS16, EPCS64 or EPCS128,\n"
           "  default EPCS16),\n"
           "  i2c_masters, jtag_masters, spi_masters (0-14), spi_word_bytes (1-8),\n"
           "  daq_writers, tdc_channels, tdc_reg6, tdc_reg7, daq_max_rate, tdc_min_pwidth,\n"
           "  ref_clk_mhz (0-255, decimal or 0x-hex), writer_bits (one number per writer,\n"
           "  space-separated), daq_frame_rate (frames per second, 0 = as fast as the link),\n"
           "  tdc_hit_rate (pulses per second on every TDC input, 0-10000000),\n"
           "  hit_log_capacity (hits kept for ctl tdc-hits, 1-16777216, default 262144),\n"
           "  coincidence_rate (pulses per second of the source two boards on a --cable share,\n"
           "  0-10000000, default 100000; both boards must agree), coincidence_jitter_ps (this\n"
           "  board's Gaussian timing jitter on those pulses, sigma, 0-10000, default 0),\n"
           "  coincidence_window_ns (its coincidence filter's window, 0-1000, default 5),\n"
           "  coincidence_channels (the channels the shared source reaches, space-separated;\n"
           "  default: every channel; empty: none),\n"
           "  time_scale (emulated time runs this many times as fast as real time; default:\n"
           "  --time-scale).\n";
}

}  // namespace ksim
