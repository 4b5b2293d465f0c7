// The TDC's files it writes: the calibration file made from a successful analysis and the
// bin-widths file of one calibration step; and the check of a loaded calibration file against
// the running firmware.
#include <easylogging++.h>

#include <algorithm>
#include <iomanip>
#include <limits>
#include <span>
#include <sstream>

#include "velk/daq/output_file.h"
#include "velk/tdc/tdc_text.h"
#include "velk/tdc/velk_tdc.h"
#include "velk/util/excerpt.h"

namespace {

using tdc_text::text;

// Toward zero, saturating, NaN as 0: a table value never makes the conversion undefined.
int32_t to_int32(double v) {
    // Only NaN compares unequal to itself. Values at or beyond the int32 range clamp to its ends
    // (3e9 gives 2147483647), and others truncate toward zero (-2.7 gives -2).
    if (!(v == v)) return 0;
    if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// "CH_<c>_R" for a channel's rising-edge table, "CH_<c>_F" for its falling-edge one.
std::string table_name(size_t t) { return text("CH_", t / 2, t % 2 == 0 ? "_R" : "_F"); }

// OutputFile's failure becomes a log and a std::string throw, so the gen_ methods stop before
// writing anything.
void open_for_writing(OutputFile& out, const std::string& name) {
    try {
        out.open(name, true);
    } catch (const std::string&) {
        LOG(FATAL) << "Unable to open file " << name << "!";
        throw std::string("Unable to open file");
    }
}

}  // namespace

// The header comes from firmware_specs, the running board, not from calib_specs.
// load_calibration_file_header reads back only some of these keys; REFCLK, bin-width, overlap and
// clearance entries are ignored there. The whole text is built in memory and written with one
// call.
void VelkTDC::gen_calibration_file() {
    LOG(INFO) << "";
    LOG(INFO) << "Generating calibration file: " << calib_file << "...";
    OutputFile out;
    open_for_writing(out, calib_file);

    const velk_specs_t& s = firmware_specs;
    const bool liberal = s.tdc_liberal != 0;
    std::ostringstream file;
    file << "#SERIAL_NUMBER=" << s.serial_number << "\n"
         << "#BOARD_ID=" << s.board_id << "\n"
         << "#FIRMWARE=" << s.firmware_id << "\n"
         << "#BUILD=" << s.build << "\n"
         << "#DATE=" << s.date << "\n"
         << "#GIT_VERSION=" << s.git_version << "\n"
         << "#TDC_IMPLEMENTATION=" << (liberal ? "LIBERAL" : "CONSERVATIVE") << "\n"
         << "#N_TDC_CHANNELS=" << int{s.tdc_channels} << "\n"
         << "#COARSE_TIMESTAMP_BITS=" << int{s.coarse_ts_bits} << "\n"
         << "#COARSE_WIDTH_BITS=" << int{s.coarse_width_bits} << "\n"
         << "#FINE_BITS=" << int{s.fine_bits} << "\n"
         << "#REFCLK_FREQUENCY_MHZ=" << int{s.ref_clk_mhz} << "\n"
         << "#PLLOUT_FREQUENCY_MHZ=" << pll_frequency << "\n"
         << "#DYNAMIC_RANGE_NS=" << dynamic_range_ns << "\n"
         << "#MAX_PULSE_WIDTH_NS=" << max_pulse_width_ns << "\n"
         << "#MAX_BIN_WIDTH_PS=" << max_bin_width << "\n"
         << "#STDEV_BIN_WIDTH_PS=" << stdev_bin_width << "\n";
    if (liberal)
        file << "#MIN_OVERLAP=" << overlap << "\n";
    else
        file << "#CLEARANCE_DELAY_TAPS=" << clearance << "\n";

    // Two tables per channel, rising at even and falling at odd indices; a negative channels value
    // gives none.
    const size_t tables = 2 * static_cast<size_t>(std::max<int16_t>(channels, 0));
    file << "#FINE";
    for (size_t t = 0; t < tables; ++t) file << "\t" << table_name(t);
    // Data rows also end with a TAB before the line feed, which load_calibration_file strips
    // before splitting.
    file << "\t\n";
    // Each value is the centre of its bin: the widths of the bins before it plus half its own.
    std::vector<double> sums(tables, 0.0);
    // A conservative implementation writes only 64 fine codes and a liberal one writes all
    // fine_codes.
    const size_t rows = liberal ? fine_codes : 64;
    // Each written value is a bin centre from the widths in cal_tables. Widths 10, 12 and 8 give
    // 5, 16 and 26.
    for (size_t k = 0; k < rows; ++k) {
        file << k << "\t";
        for (size_t t = 0; t < tables; ++t) {
            // A disabled channel, or a table index past cal_tables, writes 0 and does not advance
            // that table's running sum.
            if (!channel_is_enabled(t / 2) || t >= cal_tables.size()) {
                file << "0\t";
                continue;
            }
            const double w = cal_tables[t][k];
            file << to_int32(0.5 * w + sums[t]) << "\t";
            sums[t] += w;
        }
        file << "\n";
    }
    const std::string contents = file.str();
    out.write(contents.data(), contents.size());
    out.close();
    LOG(INFO) << "Done!";
}

// The name carries the step frequency: base "bins" with f 200.4 gives "bins_200mhz.txt".
void VelkTDC::gen_bin_widths_file(double f) {
    const std::string name = tdc_text::step_file_name(bins_file, f);
    LOG(INFO) << "Generating bin widths file: " << name << "...";
    OutputFile out;
    open_for_writing(out, name);

    // Limited by both containers, so histograms[t] and channel_events[t / 2] stay in range.
    const size_t tables = std::min(histograms.size(), 2 * channel_events.size());
    std::ostringstream file;
    file << "#BIN";
    for (size_t t = 0; t < tables; ++t) file << "\t" << table_name(t);
    file << "\t\n";
    const size_t rows = firmware_specs.tdc_liberal != 0 ? fine_codes : 64;
    for (size_t k = 0; k < rows; ++k) {
        file << k << "\t";
        for (size_t t = 0; t < tables; ++t) {
            const size_t c = t / 2;
            // A channel without events has no code-density widths.
            if (!channel_is_enabled(c) || channel_events[c] == 0) {
                file << "--\t";
                continue;
            }
            const double n = static_cast<double>(channel_events[c]);
            // The code-density width is the coarse period in ps (1e6 / f for f in MHz) times the
            // bin's share of the channel's events. At f = 200, a bin holding 50 of 10000 events
            // gives 5000 * 50 / 10000 = 25 ps.
            file << to_int32(1e6 / f / n * histograms[t][k]) << "\t";
        }
        file << "\n";
    }
    const std::string contents = file.str();
    out.write(contents.data(), contents.size());
    out.close();
    LOG(INFO) << "Done!";
    LOG(INFO) << "";
}
// Compares running and file values as strings in three groups. Only a geometry mismatch returns
// false. Firmware and identity mismatches only warn, so a calibration from another build or board
// is still accepted.
bool VelkTDC::crosscheck_fpga_configuration() {
    struct Item {
        const char* label;
        std::string running;
        std::string in_file;
    };
    const auto differ = [](std::span<const Item> items) {
        for (const Item& i : items)
            if (i.running != i.in_file) return true;
        return false;
    };
    // Each line shows the running value, then the file value in parentheses, with "*" marking
    // lines that differ.
    const auto form = [](const Item& i) {
        return i.label + velk::excerpt(i.running) + " (" + velk::excerpt(i.in_file) + ") " +
               (i.running == i.in_file ? "" : "*");
    };
    const auto implementation = [](uint8_t liberal) {
        return std::string(liberal != 0 ? "Liberal" : "Conservative");
    };
    const velk_specs_t& run = firmware_specs;
    const velk_specs_t& cal = calib_specs;
    // std::to_string promotes the uint8_t, so it prints as a decimal number rather than as a
    // character.
    const auto number = [](uint8_t v) { return std::to_string(v); };

    const Item geometry[] = {
        {"  - TDC implementation     : ", implementation(run.tdc_liberal),
         implementation(cal.tdc_liberal)},
        {"  - Number of channels     : ", number(run.tdc_channels), number(cal.tdc_channels)},
        {"  - Coarse timestamp (bits): ", number(run.coarse_ts_bits), number(cal.coarse_ts_bits)},
        {"  - Coarse width (bits)    : ", number(run.coarse_width_bits),
         number(cal.coarse_width_bits)},
        {"  - TDC fine (bits)        : ", number(run.fine_bits), number(cal.fine_bits)},
    };
    if (differ(geometry)) {
        LOG(FATAL) << "TDC calibration file parameters does not match with the running firmware. "
                      "(Calib. file info in parenthesis)";
        for (const Item& i : geometry) LOG(FATAL) << form(i);
        return false;
    }
    const Item firmware[] = {
        {"  - Firmware ID : ", run.firmware_id, cal.firmware_id},
        {"  - Build       : ", run.build, cal.build},
        {"  - Date        : ", run.date, cal.date},
        {"  - Git version : ", run.git_version, cal.git_version},
    };
    if (differ(firmware)) {
        LOG(WARNING) << "TDC firmware version mismatch. Calibration may not be accurate. It is "
                        "recommendable to recalibrate VELK TDC. (Calib. file info in parenthesis)";
        for (const Item& i : firmware) LOG(WARNING) << form(i);
    }
    const Item identity[] = {
        {"  - Serial Number : ", run.serial_number, cal.serial_number},
        {"  - Board ID      : ", run.board_id, cal.board_id},
    };
    if (differ(identity)) {
        LOG(WARNING) << "TDC calibration file does not correspond to this board, and may not be "
                        "accurate. It is recommendable to recalibrate VELK TDC. (Calib. file info "
                        "in parenthesis)";
        for (const Item& i : identity) LOG(WARNING) << form(i);
    }
    return true;
}
