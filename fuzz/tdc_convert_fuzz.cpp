// The conversion of a raw TDC event file without a board (`tdc_acq --calib_only`). Input: a
// calibration file, a NUL, then the raw event file; without a NUL the whole input is the raw
// file, converted with a small calibration of four channels. Whatever the raw file holds, it
// converts (rows that cannot be read are skipped) into well-formed calibrated lines that keep
// their event and channel. Then, from the input's bytes taken as raw words, for a geometry a
// firmware can have: the raw file the acquisition writes for them converts to exactly what the
// acquisition writes calibrated.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "velk/tdc/velk_tdc.h"

namespace {

constexpr std::string_view default_calibration =
    "#TDC_IMPLEMENTATION=CONSERVATIVE\n#N_TDC_CHANNELS=4\n#COARSE_TIMESTAMP_BITS=26\n"
    "#COARSE_WIDTH_BITS=8\n#FINE_BITS=6\n#PLLOUT_FREQUENCY_MHZ=150\n"
    "#FINE\tCH_0_R\tCH_0_F\tCH_1_R\tCH_1_F\tCH_2_R\tCH_2_F\tCH_3_R\tCH_3_F\t\n"
    "0\t10\t11\t12\t13\t14\t15\t16\t17\t\n"
    "1\t30\t31\t32\t33\t34\t35\t36\t37\t\n"
    "2\t60\t61\t62\t63\t64\t65\t66\t67\t\n"
    "63\t6600\t6601\t6602\t6603\t6604\t6605\t6606\t6607\t\n";

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == text.npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool is_number(std::string_view text) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == text.npos;
}

// The converted file: its header, then "<event>\t<channel>\t<timestamp>\t<width>" lines whose
// event and channel are those of a raw row.
void check_converted(const std::string& out, const std::string_view raw) {
    const std::string_view header = "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS\n";
    fuzz::check(out.compare(0, header.size(), header) == 0, "the converted file has no header");
    std::string_view rest(out);
    rest.remove_prefix(header.size());
    fuzz::check(rest.empty() || rest.back() == '\n', "the converted file ends mid-line");
    std::vector<std::string_view> lines = split(rest, '\n');
    lines.pop_back();
    const std::vector<std::string_view> raw_lines = split(raw, '\n');
    fuzz::check(lines.size() + 1 <= std::max<size_t>(raw_lines.size(), 1),
                "more lines converted than the raw file has rows");
    size_t row = 1;
    for (std::string_view line : lines) {
        const std::vector<std::string_view> f = split(line, '\t');
        fuzz::check(f.size() == 4, "a converted line without four fields: " + std::string(line));
        std::string_view timestamp = f[2];
        fuzz::check(timestamp.size() >= 15, "a timestamp not right-aligned in 15");
        timestamp.remove_prefix(timestamp.find_first_not_of(' '));
        fuzz::check(is_number(timestamp) && timestamp[0] != '-' && is_number(f[3]),
                    "a converted line with a field that is no number: " + std::string(line));
        // The event and channel come verbatim from a later raw row.
        std::string prefix = std::string(f[0]) + "\t" + std::string(f[1]) + "\t";
        while (row < raw_lines.size() && raw_lines[row].substr(0, prefix.size()) != prefix) ++row;
        fuzz::check(row < raw_lines.size(), "a converted line of no raw row: " + std::string(line));
        ++row;
    }
}

// The acquisition's text for `words` of `writer`, in the given mode, from a TDC loaded with the
// calibration and set up as a board's geometry would set it.
std::string acquired(const std::string& calibration, uint8_t mode,
                     const std::vector<std::pair<int, std::vector<uint64_t>>>& batches) {
    VelkTDC tdc;
    tdc.load_calibration_file(calibration);
    const velk_specs_t& s = tdc.calib_specs;
    tdc.fine_bits = s.fine_bits;
    tdc.cw_shift = s.fine_bits;
    tdc.ft_shift = static_cast<uint8_t>(s.fine_bits + s.coarse_width_bits);
    tdc.ct_shift = static_cast<uint8_t>(2 * s.fine_bits + s.coarse_width_bits);
    tdc.coarse_width_bits = s.coarse_width_bits;
    tdc.coarse_ts_bits = s.coarse_ts_bits;
    tdc.mode = mode;
    const fuzz::MemoryFile out;
    tdc.sink.open_file(out.path());
    for (auto [writer, words] : batches)
        tdc.process_events(writer, static_cast<int>(words.size()), words.data());
    tdc.sink.close();
    return out.content();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    std::string_view calibration_text = default_calibration;
    if (const size_t nul = input.find('\0'); nul != input.npos) {
        calibration_text = input.substr(0, nul);
        input.remove_prefix(nul + 1);
    }
    const fuzz::MemoryFile calibration(calibration_text);
    const fuzz::MemoryFile raw(input);
    const fuzz::MemoryFile converted;
    {
        VelkTDC tdc;
        fuzz::check(tdc.load_calibration_file(calibration.path()), "a calibration does not load");
        fuzz::check(tdc.convert_file(raw.path(), converted.path()), "a raw file does not convert");
    }
    check_converted(converted.content(), input);

    // The input's bytes as batches of raw words: a writer byte, a count byte, the words.
    std::vector<std::pair<int, std::vector<uint64_t>>> batches;
    for (size_t at = 0; at + 2 <= input.size();) {
        const int writer = static_cast<uint8_t>(input[at]) % 8;
        size_t count = static_cast<uint8_t>(input[at + 1]) % 16 + 1;
        at += 2;
        count = std::min(count, (input.size() - at) / 8);
        if (count == 0) break;
        std::vector<uint64_t> words(count);
        std::memcpy(words.data(), input.data() + at, 8 * count);
        at += 8 * count;
        batches.emplace_back(writer, std::move(words));
    }
    // Firmware holds the coarse width and fine bit counts in 4 bits each: the raw file's fields
    // fit 32 bits, as its reader takes them. A calibration may claim more; no board writes that.
    VelkTDC geometry;
    geometry.load_calibration_file_header(calibration.path());
    if (geometry.calib_specs.coarse_width_bits > 15 || geometry.calib_specs.fine_bits > 15)
        return 0;
    const fuzz::MemoryFile raw_written(acquired(calibration.path(), VelkTDC::MODE_RAW, batches));
    const std::string live = acquired(calibration.path(), VelkTDC::MODE_CALIBRATED, batches);
    const fuzz::MemoryFile from_file;
    VelkTDC tdc;
    tdc.load_calibration_file(calibration.path());
    fuzz::check(tdc.convert_file(raw_written.path(), from_file.path()),
                "a raw file the acquisition wrote does not convert");
    const std::string header = "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS\n";
    // An acquisition without a calibrated event writes nothing, a conversion its header.
    fuzz::check(from_file.content() == (live.empty() ? header : live),
                "converting the acquisition's raw file differs from its live conversion\n"
                "--- live:\n" +
                    live.substr(0, 1500) + "\n--- from the raw file:\n" +
                    from_file.content().substr(0, 1500));
    return 0;
}
