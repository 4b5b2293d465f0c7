// Identity and capabilities of the core: description strings, the capability record, the
// board ID of the FTDI device and the firmware date.
#include <easylogging++.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "velk/core/velk_board.h"

namespace {

// Description strings, in the order discover() reads them.
constexpr BYTE firmware_id_string = 0;
constexpr BYTE build_string = 1;
constexpr BYTE date_string = 2;
constexpr BYTE git_version_string = 3;
constexpr BYTE device_name_string = 4;

// Capability registers of the core.
constexpr BYTE i2c_masters_reg = 1;
constexpr BYTE jtag_masters_reg = 2;
constexpr BYTE spi_masters_reg = 3;
constexpr BYTE daq_writers_reg = 4;
constexpr BYTE tdc_channels_reg = 5;
constexpr BYTE tdc_layout_reg = 6;
constexpr BYTE tdc_widths_reg = 7;
// The block that starts here takes one register per four TDC channels, rounded up, before the
// master registers; discover() derives every later base address from it.
constexpr unsigned first_tdc_channel_reg = 15;

// Value of the decimal digits at the start of text; 0 when it does not start with one.
// Saturates instead of overflowing, so that garbage cannot wrap into a plausible value.
long long leading_decimal(std::string_view text) {
    // Capping each step keeps value * 10 + 9 at most 10'000'000'009, well inside long long,
    // however many digits follow; "123abc" gives 123, while "abc" and "" give 0.
    constexpr long long limit = 1'000'000'000;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = std::min(limit, value * 10 + (c - '0'));
    }
    return value;
}

// A byte-sized field of the board ID: missing, non-numeric or too big reads as 0.
uint8_t board_id_number(const std::vector<std::string>& fields, size_t i) {
    if (i >= fields.size()) return 0;
    long long value = leading_decimal(fields[i]);
    // The cap of leading_decimal is far above 255, so "300" and an overlong number both give 0,
    // while "07" and "7a" give 7.
    return value > 255 ? 0 : static_cast<uint8_t>(value);
}

// Returns at least one field: "" gives one empty field, and "a--b" gives "a", "", "b".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t pos; (pos = text.find(separator, start)) != std::string::npos; start = pos + 1)
        fields.push_back(text.substr(start, pos - start));
    fields.push_back(text.substr(start));
    return fields;
}

const char* yes_no(bool flag) { return flag ? "Yes" : "No"; }

// The TDC details are logged only when has_tdc is set, and the writer sizes only when has_daq is
// set.
void log_specs(const velk_specs_t& s) {
    LOG(DEBUG) << "VELK Board Specifications:";
    LOG(DEBUG) << "  - FTDI:";
    LOG(DEBUG) << "     - Serial Number : " << s.serial_number;
    LOG(DEBUG) << "     - Board ID      : " << s.board_id;
    LOG(DEBUG) << "  - Firmware Compilation:";
    LOG(DEBUG) << "     - Device Name : " << s.device_name;
    LOG(DEBUG) << "     - Firmware ID : " << s.firmware_id;
    LOG(DEBUG) << "     - Build       : " << s.build;
    LOG(DEBUG) << "     - Date        : " << s.date;
    LOG(DEBUG) << "     - Git version : " << s.git_version;
    LOG(DEBUG) << "  - Firmware Capabilities:";
    LOG(DEBUG) << "     - DAQ         : " << yes_no(s.has_daq);
    LOG(DEBUG) << "     - TDC         : " << yes_no(s.has_tdc);
    LOG(DEBUG) << "     - CRT         : " << yes_no(s.has_crt);
    LOG(DEBUG) << "  - Firmware Hard Specifications:";
    LOG(DEBUG) << "     - #I2C Masters      : " << unsigned{s.i2c_masters};
    LOG(DEBUG) << "     - #JTAG Masters     : " << unsigned{s.jtag_masters};
    LOG(DEBUG) << "     - #SPI Masters      : " << unsigned{s.spi_masters};
    if (s.has_tdc) {
        LOG(DEBUG) << "     - TDC Implementation: " << (s.tdc_liberal ? "Liberal" : "Conservative");
        LOG(DEBUG) << "        - Ref. Clock Frequency   : " << unsigned{s.ref_clk_mhz} << " MHz";
        LOG(DEBUG) << "        - #Channels              : " << unsigned{s.tdc_channels};
        LOG(DEBUG) << "        - #Coarse Timestamp Bits : " << unsigned{s.coarse_ts_bits};
        LOG(DEBUG) << "        - #Coarse Width Bits     : " << unsigned{s.coarse_width_bits};
        LOG(DEBUG) << "        - #Fine Bits             : " << unsigned{s.fine_bits};
        LOG(DEBUG) << "        - #Bits per Frame        : " << unsigned{s.tdc_frame_bits};
    }
    if (s.has_daq) {
        LOG(DEBUG) << "     - #User DAQ Writers : " << unsigned{s.daq_writers};
        // frame_bits holds the TDC channel entries first, so starting at tdc_channels lists only
        // the user writers.
        for (size_t i = s.tdc_channels; i < s.frame_bits.size(); ++i)
            LOG(DEBUG) << "        - #Bits per Frame  : " << s.frame_bits[i];
    }
}

}  // namespace

// A one-byte request names the string, and its reply is the length byte; the text then comes
// through an empty request that only reads. The 256-byte buffer holds any length a BYTE can state,
// and a length of 0 skips the second read and yields an empty string.
std::string VelkBoard::read_description_string(BYTE k) {
    BYTE length = 0;
    request(&k, 1, &length, 1);
    std::array<BYTE, 256> text{};
    request(nullptr, 0, text.data(), length);
    return std::string(text.begin(), text.begin() + length);
}

// Fills spec from the FTDI device, the five description strings and one bulk read of internal
// registers 1 to 255, then returns a copy. get_board_id_info(), get_board_version() and
// firmware_older_than() read fields stored here.
velk_specs_t VelkBoard::discover() {
    spec.serial_number = board->get_serial();
    spec.board_id = board->get_description();

    spec.firmware_id = read_description_string(firmware_id_string);
    spec.build = read_description_string(build_string);
    spec.date = read_description_string(date_string);
    spec.git_version = read_description_string(git_version_string);
    spec.device_name = read_description_string(device_name_string);

    spec.has_tdc = spec.firmware_id.find("TDC") != std::string::npos;
    spec.has_daq = spec.firmware_id.find("DAQ") != std::string::npos;
    spec.has_crt = spec.firmware_id.find("CRT") != std::string::npos;

    // All internal registers in one request keeps start-up fast.
    std::array<BYTE, 255> addrs;
    std::array<uint64_t, 255> values{};
    // The counter is unsigned, so a <= 255 ends the loop where a BYTE counter would wrap to 0;
    // addrs[i] holds address i + 1.
    for (unsigned a = 1; a <= addrs.size(); ++a) addrs[a - 1] = static_cast<BYTE>(a);
    read_internal_register(static_cast<BYTE>(addrs.size()), addrs.data(), values.data());
    // Addresses outside the internal register space read as 0.
    auto reg = [&values](unsigned addr) -> uint8_t {
        return addr >= 1 && addr <= values.size() ? static_cast<uint8_t>(values[addr - 1]) : 0;
    };

    spec.i2c_masters = reg(i2c_masters_reg);
    spec.jtag_masters = reg(jtag_masters_reg);
    spec.spi_masters = reg(spi_masters_reg);
    const uint8_t tdc_channels = reg(tdc_channels_reg);
    const uint8_t daq_writers = reg(daq_writers_reg);
    // With 10 TDC channels, (10 + 3) / 4 = 3 and masters_base = 18. With 1 I2C, 0 JTAG and 1 SPI
    // master, writers_base = 20. With 2 writers, error_counters_base = 22. Two channels per
    // counter register then give ref_clk_reg = 22 + 5 = 27.
    spec.masters_base = static_cast<uint8_t>(first_tdc_channel_reg + (tdc_channels + 3) / 4);
    spec.writers_base = static_cast<uint8_t>(spec.masters_base + spec.i2c_masters +
                                             spec.jtag_masters + spec.spi_masters);
    spec.error_counters_base = static_cast<uint8_t>(spec.writers_base + daq_writers);
    spec.ref_clk_reg = static_cast<uint8_t>(spec.error_counters_base + (tdc_channels + 1) / 2);
    spec.daq_writers = daq_writers;
    spec.tdc_channels = tdc_channels;
    // Bit 7 of the layout register clear means the liberal TDC; its low seven bits give the coarse
    // timestamp width.
    spec.tdc_liberal = (reg(tdc_layout_reg) & 0x80) == 0 ? 1 : 0;
    spec.coarse_ts_bits = reg(tdc_layout_reg) & 0x7F;
    // The fine bits sit in the low nibble and the coarse width in the high nibble: 0x48 gives 8
    // fine bits and a coarse width of 4.
    spec.fine_bits = reg(tdc_widths_reg) & 0x0F;
    spec.coarse_width_bits = reg(tdc_widths_reg) >> 4;
    // Adds the coarse width, twice the fine bits and the coarse timestamp bits: 4 + 2 * 8 + 20 =
    // 40.
    spec.tdc_frame_bits =
        static_cast<uint8_t>(spec.coarse_width_bits + 2 * spec.fine_bits + spec.coarse_ts_bits);

    // One writer per TDC channel, then the user writers, whose frame sizes the core lists
    // after its per-channel TDC block and its master registers.
    spec.frame_bits.assign(spec.tdc_channels, spec.tdc_frame_bits);
    const unsigned user_frame_bits_reg =
        14 + spec.tdc_channels / 4 + spec.i2c_masters + spec.jtag_masters + spec.spi_masters;
    // Each user writer appends one entry, read from consecutive registers; a register past 255
    // reads as 0 through reg().
    for (unsigned i = 0; i < spec.daq_writers; ++i)
        spec.frame_bits.push_back(reg(user_frame_bits_reg + i));
    spec.ref_clk_mhz = reg(spec.ref_clk_reg);

    log_specs(spec);
    return spec;
}

// Reads the five strings from the core again instead of using spec, so it needs no earlier
// discover().
std::string VelkBoard::get_firmware_description() {
    const std::string firmware_id = read_description_string(firmware_id_string);
    const std::string build = read_description_string(build_string);
    const std::string date = read_description_string(date_string);
    const std::string git_version = read_description_string(git_version_string);
    const std::string device = read_description_string(device_name_string);
    return "Device: " + device + ". Firmware: " + firmware_id + ". Build: " + build + "@" + date +
           ". Version: " + git_version + ".";
}

// The ID is split on '-' and field 0 is ignored: "ABC-PROJ-T-12-3" gives project "PROJ", type 1,
// number 12 and revision 3. Type is 1 only for an exact "T"; missing fields give an empty project
// and zeros.
void VelkBoard::get_board_id_info(std::string& project, uint8_t& type, uint8_t& number,
                                  uint8_t& revision) {
    std::vector<std::string> fields = split(spec.board_id, '-');
    if (fields.size() > 6) fields.resize(6);
    const std::string type_field = fields.size() > 2 ? fields[2] : "";
    project = fields.size() > 1 ? fields[1] : "";
    type = type_field == "T" ? 1 : 0;
    number = board_id_number(fields, 3);
    revision = board_id_number(fields, 4);
    LOG(DEBUG) << "Board Info:";
    LOG(DEBUG) << " - Project  : " << project;
    LOG(DEBUG) << " - Type     : " << type_field << (type == 1 ? "" : "(Unknown)");
    LOG(DEBUG) << " - Number   : " << unsigned{number};
    LOG(DEBUG) << " - Revision : " << unsigned{revision};
}

// Reads at most two characters after the first occurrence of header: with header "V", "X-V12-Y"
// gives 12 and "X-V7a" gives 7. A missing header, or one at the very end, gives 0.
int VelkBoard::get_board_version(std::string header) {
    const size_t pos = spec.board_id.find(header);
    if (pos == std::string::npos) return 0;
    LOG(DEBUG) << "Found version header at position" << pos << " of description [" << spec.board_id
               << "]";
    return static_cast<int>(leading_decimal(spec.board_id.substr(pos + header.size(), 2)));
}

// Takes the date text up to its first space and reads it as year/month/day: "12/3/4 x" gives
// 120304, which is compared with year * 10000 + month * 100 + day. Missing or non-numeric parts
// count as 0, so an empty date is older than any positive request.
bool VelkBoard::firmware_older_than(int year, int month, int day) {
    const std::string day_part = spec.date.substr(0, spec.date.find(' '));
    const std::vector<std::string> ymd = split(day_part, '/');
    auto field = [&ymd](size_t i) { return i < ymd.size() ? leading_decimal(ymd[i]) : 0; };
    const long long firmware = field(0) * 10000 + field(1) * 100 + field(2);
    const long long wanted = year * 10000LL + month * 100LL + day;
    return firmware < wanted;
}
