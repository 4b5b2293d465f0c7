// A profile written as a profile file (profile_file.cpp reads it back): every field as a key,
// optional fields only when set, decimals with enough digits to come back exact.
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "profile/profile.h"

namespace ksim {

namespace {

// Collects "key = value" lines in a string stream; profile_text calls it once per field in a fixed
// order, then takes str().
class ProfileWriter {
  public:
    void text(const char* key, const std::string& value) {
        // The reader trims spaces and tabs from both ends of a value, and CR or LF would break the
        // line, so such values are refused instead of being written wrongly. Example: " x" throws.
        const bool padded = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                               value.back() == ' ' || value.back() == '\t');
        if (padded || value.find_first_of("\r\n") != std::string::npos) {
            throw std::runtime_error(std::string("the profile's ") + key + " '" + value +
                                     "' cannot be written to a profile file");
        }
        out_ << key << " = " << value << '\n';
    }
    void number(const char* key, uint64_t value) { out_ << key << " = " << value << '\n'; }
    void decimal(const char* key, double value) {
        // max_digits10 (17 for double) digits lets strtod in the reader return the same double bit
        // for bit. The precision stays set on the stream, but integers ignore it.
        out_ << key << " = " << std::setprecision(std::numeric_limits<double>::max_digits10)
             << value << '\n';
    }
    void list(const char* key, const std::vector<uint8_t>& values) {
        // An empty list writes "key =", which the reader trims to an empty value and reads back as
        // an empty list.
        out_ << key << " =";
        // unsigned{v} prints the byte as a number and not as a character.
        for (const uint8_t v : values) out_ << ' ' << unsigned{v};
        out_ << '\n';
    }
    std::string str() const { return out_.str(); }

  private:
    std::ostringstream out_;
};

}  // namespace

// No base key is written, so a reader starts from "default" and takes every written field from the
// text.
std::string profile_text(const BoardProfile& p) {
    ProfileWriter w;
    w.text("name", p.name);
    // Left out when empty, because the reader refuses an empty serial.
    if (!p.serial.empty()) w.text("serial", p.serial);
    w.text("board_id", p.board_id);
    w.text("firmware_id", p.firmware_id);
    w.text("build", p.build);
    w.text("date", p.date);
    w.text("git_version", p.git_version);
    w.text("device_name", p.device_name);
    // The bools pass through uint64_t as 0 or 1, the two values the reader accepts for these keys.
    w.number("list_b_first", p.list_b_first);
    w.number("extra_ftdi", p.extra_ftdi);
    w.text("flash", p.flash);
    w.number("i2c_masters", p.i2c_masters);
    w.number("jtag_masters", p.jtag_masters);
    w.number("spi_masters", p.spi_masters);
    w.number("spi_word_bytes", p.spi_word_bytes);
    w.number("daq_writers", p.daq_writers);
    w.list("writer_bits", p.writer_bits);
    w.number("tdc_channels", p.tdc_channels);
    w.number("tdc_reg6", p.tdc_reg6);
    w.number("tdc_reg7", p.tdc_reg7);
    w.number("daq_max_rate", p.daq_max_rate);
    w.number("tdc_min_pwidth", p.tdc_min_pwidth);
    w.number("ref_clk_mhz", p.ref_clk_mhz);
    w.number("daq_frame_rate", p.daq_frame_rate);
    w.number("tdc_hit_rate", p.tdc_hit_rate);
    w.number("hit_log_capacity", p.hit_log_capacity);
    w.number("coincidence_rate", p.coincidence_rate);
    w.decimal("coincidence_jitter_ps", p.coincidence_jitter_ps);
    w.decimal("coincidence_window_ns", p.coincidence_window_ns);
    if (p.coincidence_channels) w.list("coincidence_channels", *p.coincidence_channels);
    if (p.time_scale) w.decimal("time_scale", *p.time_scale);
    return w.str();
}

}  // namespace ksim
