// The TDC calibration file (`tdc_acq -i FILE`): whatever it holds, it loads (rows that cannot be
// read are skipped), and what was loaded, written back by the tool's own calibration writer,
// loads again to the same geometry, identity, frequency and tables.
#include <string>

#include "fuzz_input.h"
#include "velk/tdc/velk_tdc.h"

namespace {

bool same_header(const velk_specs_t& a, const velk_specs_t& b) {
    return a.tdc_liberal == b.tdc_liberal && a.tdc_channels == b.tdc_channels &&
           a.coarse_ts_bits == b.coarse_ts_bits && a.coarse_width_bits == b.coarse_width_bits &&
           a.fine_bits == b.fine_bits && a.serial_number == b.serial_number &&
           a.board_id == b.board_id && a.firmware_id == b.firmware_id && a.build == b.build &&
           a.date == b.date && a.git_version == b.git_version;
}

// The writer takes the bins' widths and writes their centres: the widths whose centres are the
// loaded ones.
void centres_to_widths(VelkTDC::Table& table, size_t rows) {
    double before = 0;
    for (size_t k = 0; k < rows; ++k) {
        const double width = 2 * (table[k] - before);
        table[k] = width;
        before += width;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::MemoryFile file(fuzz::text_of(data, size));
    VelkTDC loaded;
    fuzz::check(loaded.load_calibration_file(file.path()), "a readable file does not load");
    fuzz::check(
        loaded.cal_tables.size() == 2 * static_cast<size_t>(std::max<int16_t>(loaded.channels, 0)),
        "the tables do not match the channels");

    // Written back as tdc_calib writes a calibration: the firmware's geometry and identity,
    // every channel enabled, the bins' widths.
    VelkTDC writer;
    writer.firmware_specs = loaded.calib_specs;
    writer.channels = loaded.channels;
    writer.pll_frequency = loaded.pll_frequency;
    writer.channel_enabled.assign(writer.channels > 0 ? writer.channels : 0, 1);
    writer.cal_tables = loaded.cal_tables;
    const size_t rows = loaded.calib_specs.tdc_liberal != 0 ? VelkTDC::fine_codes : 64;
    for (VelkTDC::Table& t : writer.cal_tables) centres_to_widths(t, rows);
    const fuzz::MemoryFile written;
    writer.calib_file = written.path();
    writer.gen_calibration_file();

    VelkTDC again;
    fuzz::check(again.load_calibration_file(written.path()), "a written calibration does not load");
    const std::string text = "\n--- written:\n" + written.content().substr(0, 2000);
    fuzz::check(same_header(again.calib_specs, loaded.calib_specs),
                "a written calibration loads to another header" + text);
    // No channel line and a line of 0 channels both give no tables.
    fuzz::check(std::max<int16_t>(again.channels, 0) == std::max<int16_t>(loaded.channels, 0),
                "a written calibration has " + std::to_string(again.channels) + " channels, not " +
                    std::to_string(loaded.channels) + text);
    fuzz::check(again.pll_frequency == loaded.pll_frequency ||
                    (again.pll_frequency != again.pll_frequency &&
                     loaded.pll_frequency != loaded.pll_frequency),
                "a written calibration has another frequency" + text);
    for (size_t t = 0; t < loaded.cal_tables.size(); ++t)
        for (size_t k = 0; k < rows; ++k)
            fuzz::check(again.cal_tables[t][k] == loaded.cal_tables[t][k],
                        "table " + std::to_string(t) + " row " + std::to_string(k) +
                            " differs after writing" + text);
    return 0;
}
