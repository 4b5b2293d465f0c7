// The TDC's files it reads: the calibration file (header and tables) and the raw event file it
// converts into a calibrated one.
//
// Files are read through one fixed block and written in blocks, so a raw file of any size
// converts in flat memory. Rows that cannot be read (wrong field count, not a number, a channel
// without tables, a fine code beyond the tables) are reported with their line number and
// skipped; the rest of the file is still used.
#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>

#include "velk/daq/output_file.h"
#include "velk/tdc/tdc_text.h"
#include "velk/tdc/velk_tdc.h"
#include "velk/util/excerpt.h"

namespace {

using tdc_text::text;

// Converted text is handed to the output file in blocks of about this size.
constexpr size_t output_block_size = 1 << 20;
// Header entries are looked for in this many lines at the top of a calibration file.
constexpr uint64_t header_lines = 100;
// Each skipped row is reported up to this many per file; further ones are only counted.
constexpr uint64_t reported_rows_limit = 100;

// A whole field as a decimal number of type T, nothing before or after it.
template <typename T>
bool parse_field(std::string_view field, T& value) {
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    return error == std::errc() && stop == end;
}

// A header value as a floating-point number: leading white space skipped, text after the number
// ignored, no number at all read as 0.
double header_number(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && std::strchr(" \t\n\v\f\r", value[i]) != nullptr) ++i;
    if (i < value.size() && value[i] == '+') ++i;
    double number = 0;
    const auto [stop, error] = std::from_chars(value.data() + i, value.data() + value.size(),
                                               number, std::chars_format::general);
    return error == std::errc() ? number : 0;
}

// A header number truncated toward zero and kept in 8 bits.
uint8_t header_uint8(std::string_view value) {
    const double v = header_number(value);
    if (!(v > -9.2e18 && v < 9.2e18)) return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(v));
}

// Splits a line at each TAB into at most fields.size() fields; returns how many it has.
size_t split(std::string_view line, std::span<std::string_view> fields) {
    size_t n = 0;
    for (;;) {
        const size_t tab = line.find('\t');
        if (n < fields.size()) fields[n] = line.substr(0, tab);
        ++n;
        if (tab == std::string_view::npos) return n;
        line.remove_prefix(tab + 1);
    }
}

// Reads a text file line by line through one fixed block. A line comes without its line feed
// and without a carriage return before it. A line longer than the block (a binary file given
// by mistake) comes as its first bytes, the rest being skipped.
class LineReader {
  public:
    static constexpr size_t block_size = 1 << 20;

    // A directory counts as a file that cannot be opened.
    explicit LineReader(const std::string& path) : path(path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
            ::close(fd);
            fd = -1;
            return;
        }
        // Not zero-filled: a small file touches only the pages it fills.
        buffer.reset(new char[block_size]);
    }
    ~LineReader() {
        if (fd >= 0) ::close(fd);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool is_open() const { return fd >= 0; }
    // Whether path names this very file (a conversion must not empty its own input).
    bool is_file(const std::string& other) const {
        struct stat st {};
        return ::stat(other.c_str(), &st) == 0 && st.st_dev == status.st_dev &&
               st.st_ino == status.st_ino;
    }

    // False at the end of the file. Throws "Cannot read <path>: <reason>".
    bool next(std::string_view& line) {
        for (;;) {
            const char* start = buffer.get() + begin;
            if (const void* lf = std::memchr(start, '\n', end - begin)) {
                const auto n = static_cast<size_t>(static_cast<const char*>(lf) - start);
                begin += n + 1;
                return give(line, {start, n}, n);
            }
            if (at_end) {
                if (begin == end) return false;
                const size_t n = end - begin;
                begin = end;
                return give(line, {start, n}, n);
            }
            if (begin > 0) {
                std::memmove(buffer.get(), start, end - begin);
                end -= begin;
                begin = 0;
            }
            if (end == block_size) return give_long_line(line);
            fill();
        }
    }

    uint64_t line_number() const { return number; }

    // The last line as a message quotes it.
    std::string quote(std::string_view line) const {
        std::string q = velk::excerpt(line);
        if (!cut) return q;
        // The excerpt counted the bytes kept, not those of the line.
        return q.substr(0, q.rfind(" (")) + " (" + std::to_string(length) + " bytes)";
    }

  private:
    void fill() {
        ssize_t n;
        do n = ::read(fd, buffer.get() + end, block_size - end);
        while (n < 0 && errno == EINTR);
        if (n < 0) throw "Cannot read " + path + ": " + std::strerror(errno);
        if (n == 0) at_end = true;
        end += static_cast<size_t>(n);
    }

    bool give(std::string_view& line, std::string_view kept, uint64_t bytes) {
        ++number;
        length = bytes;
        cut = false;
        if (!kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
        line = kept;
        return true;
    }

    // The block is full and holds no line feed: keep the line's head, skip to its end.
    bool give_long_line(std::string_view& line) {
        head.assign(buffer.get(), 2 * velk::excerpt_limit);
        uint64_t bytes = end;
        begin = end = 0;
        for (;;) {
            fill();
            if (at_end) break;
            if (const void* lf = std::memchr(buffer.get(), '\n', end)) {
                const auto n = static_cast<size_t>(static_cast<const char*>(lf) - buffer.get());
                bytes += n;
                begin = n + 1;
                break;
            }
            bytes += end;
            end = 0;
        }
        give(line, head, bytes);
        cut = true;
        return true;
    }

    std::string path;
    int fd = -1;
    struct stat status {};
    std::unique_ptr<char[]> buffer;
    size_t begin = 0;
    size_t end = 0;
    bool at_end = false;
    uint64_t number = 0;
    uint64_t length = 0;
    bool cut = false;
    std::string head;
};

// Reports the rows of one file that are skipped: the first ones each with its line number,
// then only how many there were.
class SkippedRows {
  public:
    explicit SkippedRows(const std::string& path) : path(path) {}

    void add(const LineReader& in, std::string_view line, const std::string& reason) {
        ++count;
        if (count <= reported_rows_limit)
            LOG(WARNING) << "Skipping line " << in.line_number() << " of " << path << ": " << reason
                         << ": '" << in.quote(line) << "'";
        if (count == reported_rows_limit)
            LOG(WARNING) << "Further lines of " << path << " that cannot be read are not listed";
    }

    void summary() const {
        if (count > 0) LOG(WARNING) << count << " lines of " << path << " were skipped";
    }

  private:
    std::string path;
    uint64_t count = 0;
};

}  // namespace

bool VelkTDC::load_calibration_file_header(const std::string& file) {
    LOG(INFO) << "Loading calibration file header " << file << "...";
    LineReader in(file);
    if (!in.is_open()) {
        LOG(FATAL) << "Unable to load calibration file (" << file << ").";
        return false;
    }
    // Geometry the instance does not know yet (without a board) comes from the file; a repeated
    // entry replaces it, as it replaces the file's record.
    const bool channels_from_file = channels < 0;
    const bool ts_bits_from_file = coarse_ts_bits == 0;
    const bool width_bits_from_file = coarse_width_bits == 0;
    std::string_view line;
    while (in.line_number() < header_lines && in.next(line)) {
        if (line.empty() || line.front() != '#') continue;
        const size_t equals = line.find('=');
        const std::string_view key = line.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? "" : line.substr(equals + 1);
        value = value.substr(0, value.find('='));
        velk_specs_t& s = calib_specs;
        if (key == "#TDC_IMPLEMENTATION") {
            s.tdc_liberal = value == "LIBERAL" ? 1 : 0;
        } else if (key == "#PLLOUT_FREQUENCY_MHZ") {
            pll_frequency = header_number(value);
        } else if (key == "#N_TDC_CHANNELS") {
            s.tdc_channels = header_uint8(value);
            if (channels_from_file) channels = s.tdc_channels;
        } else if (key == "#COARSE_TIMESTAMP_BITS") {
            s.coarse_ts_bits = header_uint8(value);
            if (ts_bits_from_file) coarse_ts_bits = s.coarse_ts_bits;
        } else if (key == "#COARSE_WIDTH_BITS") {
            s.coarse_width_bits = header_uint8(value);
            if (width_bits_from_file) coarse_width_bits = s.coarse_width_bits;
        } else if (key == "#FINE_BITS") {
            s.fine_bits = header_uint8(value);
        } else if (key == "#DYNAMIC_RANGE_NS") {
            dynamic_range_ns = header_number(value);
        } else if (key == "#MAX_PULSE_WIDTH_NS") {
            max_pulse_width_ns = header_number(value);
        } else if (key == "#SERIAL_NUMBER") {
            s.serial_number = value;
        } else if (key == "#BOARD_ID") {
            s.board_id = value;
        } else if (key == "#FIRMWARE") {
            s.firmware_id = value;
        } else if (key == "#BUILD") {
            s.build = value;
        } else if (key == "#DATE") {
            s.date = value;
        } else if (key == "#GIT_VERSION") {
            s.git_version = value;
        }
        LOG(DEBUG) << velk::excerpt(key) << ": " << velk::excerpt(value);
    }

    LOG(INFO) << "Calibration file loaded successfully. Parameters";
    LOG(INFO) << "  - TDC implementation       : "
              << (firmware_specs.tdc_liberal != 0 ? "Liberal" : "Conservative");
    LOG(INFO) << text("  - Dynamic range            : ", dynamic_range_ns / 1e6, " ms");
    LOG(INFO) << text("  - Maximum pulse width      : ", max_pulse_width_ns, " ns");
    LOG(INFO) << "  - PLL Ref. Clock Frequency : " << int{firmware_specs.ref_clk_mhz} << " MHz";
    LOG(INFO) << text("  - Coarse Counter Frequency : ", pll_frequency, " MHz");
    LOG(INFO) << "  - Number of events         : " << events_to_acquire;
    LOG(INFO) << "  - Number of channels       : " << int{calib_specs.tdc_channels};
    return true;
}

bool VelkTDC::load_calibration_file(const std::string& file) {
    if (!load_calibration_file_header(file)) return false;
    allocate_tables();
    LOG(INFO) << "Loading calibration file: " << file << "...";
    LineReader in(file);
    if (!in.is_open()) {
        LOG(FATAL) << "Unable to load calibration file (" << file << ").";
        return false;
    }
    // A row: the fine code and one value per table, each followed by a TAB.
    const size_t tables = cal_tables.size();
    std::vector<std::string_view> fields(tables + 1);
    std::vector<int32_t> values(tables);
    SkippedRows skipped(file);
    std::string_view line;
    while (in.next(line)) {
        if (line.empty() || line.front() == '#') continue;
        LOG(TRACE) << in.quote(line);
        LOG(TRACE) << channels;
        std::string_view row = line;
        if (row.back() == '\t') row.remove_suffix(1);
        const size_t n = split(row, fields);
        if (n != tables + 1) {
            skipped.add(in, line, text(n, " fields where ", tables + 1, " are expected"));
            continue;
        }
        uint16_t k = 0;
        if (!parse_field(fields[0], k) || k >= fine_codes) {
            skipped.add(in, line, "the fine code is not a number from 0 to 255");
            continue;
        }
        size_t bad = 0;
        for (size_t t = 0; t < tables && bad == 0; ++t)
            if (!parse_field(fields[t + 1], values[t])) bad = t + 1;
        if (bad != 0) {
            skipped.add(in, line, text("field ", bad + 1, " is not a 32-bit integer"));
            continue;
        }
        for (size_t t = 0; t < tables; ++t) cal_tables[t][k] = values[t];
    }
    skipped.summary();

    dynamic_range_ns = std::ldexp(1.0, coarse_ts_bits) / pll_frequency * 1000.0;
    overflow_increment = dynamic_range_ns * 1000.0;
    coarse_period_ps = 1e6 / pll_frequency;
    max_pulse_width_ns = std::ldexp(1.0, coarse_width_bits) / pll_frequency * 1000.0;
    prev_coarse.fill(0);
    overflow_offset.fill(0.0);
    LOG(DEBUG) << "Calibration file loaded successfully.";
    return true;
}
bool VelkTDC::convert_file(const std::string& input, const std::string& output) {
    LOG(INFO) << "";
    LOG(INFO) << "Converting uncalibrated file '" << input << "' to '" << output << "'...";
    // The input is opened first: a mistyped input name must not cost an existing output.
    LineReader in(input);
    if (!in.is_open()) {
        LOG(WARNING) << "File " << input << " does not exist!";
        return false;
    }
    if (in.is_file(output)) {
        LOG(WARNING) << "Unable to open " << output << " for writing! It is the input file.";
        return false;
    }
    OutputFile out;
    try {
        out.open(output, true);
    } catch (const std::string&) {
        LOG(WARNING) << "Unable to open " << output << " for writing!";
        return false;
    }

    std::string block = "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS\n";
    block.reserve(output_block_size + 4096);
    prev_coarse.fill(0);
    overflow_offset.fill(0.0);
    SkippedRows skipped(input);
    uint64_t count = 0;
    uint64_t user_values = 0;
    std::string_view line;
    std::array<std::string_view, 6> fields;
    in.next(line);  // the raw file's header
    while (in.next(line)) {
        if (line.size() <= 2) continue;
        const size_t n = split(line, fields);
        if (n != fields.size()) {
            skipped.add(in, line, text(n, " fields where 6 are expected"));
            continue;
        }
        uint64_t event = 0, coarse_time = 0, fine_time = 0, fine_width = 0;
        uint16_t channel = 0;
        uint32_t coarse_width = 0;
        if (!parse_field(fields[0], event) || !parse_field(fields[1], channel) ||
            !parse_field(fields[2], coarse_time) || !parse_field(fields[3], fine_time) ||
            !parse_field(fields[4], coarse_width) || !parse_field(fields[5], fine_width)) {
            skipped.add(in, line, "a field is not an unsigned integer of its range");
            continue;
        }
        // The raw mode writes the user writers' values too; they are no TDC events, here as
        // in the live conversion.
        if (channels > 0 && channel >= channels) {
            ++user_values;
            continue;
        }
        if (!accepts(channel, fine_time, fine_width)) {
            skipped.add(in, line,
                        static_cast<size_t>(2 * channel + 1) < cal_tables.size()
                            ? "a fine code is beyond the 256 of the calibration tables"
                            : text("channel ", channel, " has no calibration tables"));
            continue;
        }
        uint64_t timestamp_ps = 0, width_ps = 0;
        convert(channel, static_cast<uint16_t>(fine_width), coarse_width,
                static_cast<uint16_t>(fine_time), coarse_time, timestamp_ps, width_ps);
        append_calibrated_line(block, fields[0], fields[1], timestamp_ps, width_ps);
        ++count;
        if (block.size() >= output_block_size) {
            out.write(block.data(), block.size());
            block.clear();
        }
    }
    out.write(block.data(), block.size());
    out.close();
    skipped.summary();
    log_user_writer_values(user_values);
    LOG(INFO) << "Done! " << count << " events were converted.";
    return true;
}
