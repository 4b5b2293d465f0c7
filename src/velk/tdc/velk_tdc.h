// The FPGA's time-to-digital converter seen from the host: its geometry (from the capability
// record or a calibration file header), its control switches, one acquisition step at a given
// sampling frequency, the handling of every decoded batch (raw text, calibrated text or
// code-density histograms), the calibration and event files, and the two bin analyses.
//
// Each TDC channel is one DAQ writer; every pulse arrives as one 64-bit raw word whose fields
// are, from the least significant bit up: FINE_WIDTH (fb bits), COARSE_WIDTH (cw), FINE_TIME
// (fb), COARSE_TIME (ct).
//
// Times are in ps, frequencies in MHz, ranges and pulse widths in ns, clearances in taps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velk/core/velk_specs.h"
#include "velk/daq/multi_reader.h"
#include "velk/daq/sink.h"
#include "velk/tdc/text_block.h"

class VelkBoard;
class AcquisitionRun;

class VelkTDC {
  public:
    // What process_events does with each batch.
    static constexpr uint8_t MODE_CALIBRATED = 0;
    static constexpr uint8_t MODE_RAW = 1;
    static constexpr uint8_t MODE_HISTOGRAM = 2;
    // Fine codes index tables of this size: at most 8 fine bits.
    static constexpr size_t fine_codes = 256;
    using Table = std::array<double, fine_codes>;

    // A board instance: geometry from the board's capability record (its last discover()),
    // then reset(). The board must outlive the object.
    explicit VelkTDC(VelkBoard& board);
    // An offline instance, for file conversion: the geometry comes from a calibration file.
    VelkTDC();
    // Resets the core again (board instance).
    ~VelkTDC();
    VelkTDC(const VelkTDC&) = delete;
    VelkTDC& operator=(const VelkTDC&) = delete;

    // --- core: velk_tdc.cpp ---
    void reset();
    void set_file_names(std::string raw_dump_file, std::string output_file, std::string calib_file,
                        std::string bins_file);
    void set_acquisition_params(uint64_t events, uint64_t msecs, uint64_t progress, int packet_size,
                                int frames_between_checks, double max_rate_kevts,
                                double min_pwidth_ns, double min_overlap, uint16_t min_clearance);
    void allocate_tables();
    void clear_histograms();
    void update_ranges(double f);

    void en_coarse_rst(bool on);
    void en_trg_filt(bool on);
    void en_crt_master(bool on);
    void en_crt_filt(bool on);
    void channel_enable(uint16_t ch, bool on);
    void channel_calib_pulse(uint16_t ch, bool on);

    double get_pll_ref_clk_frequency(int averages);
    bool check_readout_error_counters();
    bool coarse_rst_detected();

    // One acquisition at this TDC frequency through an AcquisitionRun that neither stops the
    // DAQ before its start nor switches the FTDI clock off at its end: the commands stop the
    // DAQ once before they set up the PLL, and the PLL needs the clock between steps and, for
    // a coincidence master, after them.
    void do_acq_step(double frequency);
    // Values that no table covers (a writer beyond the TDC channels, a fine code from 256 on)
    // are counted and skipped by the calibrated and histogram modes, and reported once at the
    // end of the step; the raw mode, which looks nothing up, writes them.
    void process_events(int writer, int count, uint64_t* words);
    void convert_raw_data(int channel, uint16_t fine_width, uint64_t coarse_width,
                          uint16_t fine_time, uint64_t coarse_time, uint64_t& timestamp_ps,
                          uint64_t& width_ps);
    void print_progress();

    // --- conversion, shared by the live acquisition and the files: tdc_conversion.cpp ---
    // Whether an event of this channel with these fine codes can be looked up in the tables:
    // a channel the tables hold, fine codes below 256. Events that fail it are reported and
    // skipped by the callers, never converted.
    bool accepts(int channel, uint64_t fine_time, uint64_t fine_width) const;
    // convert_raw_data without its "Overflow!" warning; true when the channel's coarse counter
    // wrapped since its previous event. The event must pass accepts().
    bool convert(int channel, uint16_t fine_width, uint64_t coarse_width, uint16_t fine_time,
                 uint64_t coarse_time, uint64_t& timestamp_ps, uint64_t& width_ps);
    // Appends "<event>\t<channel>\t<timestamp right-aligned in 15>\t<width>\n". The width is
    // written as a signed number: a falling-edge bin centre below the rising-edge one with no
    // coarse width is a small negative width.
    static void append_calibrated_line(std::string& text, std::string_view event,
                                       std::string_view channel, uint64_t timestamp_ps,
                                       uint64_t width_ps);
    // The end of that line, "<timestamp right-aligned in 15>\t<width>\n", written at `out`
    // (room for calibrated_tail_room bytes); returns where it ends.
    static char* put_calibrated_tail(char* out, uint64_t timestamp_ps, uint64_t width_ps);
    static constexpr size_t calibrated_tail_room = 48;

    // Whether the commands enabled channel c; a channel beyond their list is not.
    bool channel_is_enabled(size_t c) const {
        return c < channel_enabled.size() && channel_enabled[c] != 0;
    }

    // --- files: tdc_files.cpp (writers, cross-check), tdc_file_reading.cpp (loaders, conversion)
    void gen_calibration_file();
    void gen_bin_widths_file(double f);
    bool load_calibration_file_header(const std::string& file);
    bool load_calibration_file(const std::string& file);
    bool crosscheck_fpga_configuration();
    // False, after its Warning, when the input cannot be read or the output not created.
    bool convert_file(const std::string& input, const std::string& output);

    // --- bin analysis: tdc_bin_analysis.cpp ---
    bool bin_analysis_liberal(double f);
    bool bin_analysis_conservative(double f, double max_bin, double max_std);

    // The state the commands and the files share; public as in a record, the commands set
    // channel_enabled and mode and read the results of the analyses.
    VelkBoard* board = nullptr;  // null in an offline instance
    uint64_t events_to_acquire = 0;
    uint64_t events_seen = 0;
    uint64_t msecs_to_acquire = 0;
    int frames_between_checks = 239;
    int packet_size = 2048;
    // The step's reader settings: a coincidence master waits long for its slave board.
    uint32_t reader_timeout = MultiReader::default_timeout;
    bool reader_crt_wait = false;
    uint64_t progress_interval = 0;
    // What the last step's summary printed, for the run's record.
    struct StepCounts {
        uint64_t events = 0;
        uint64_t errors = 0;
        uint64_t total_bytes = 0;
        uint64_t discarded_bytes = 0;
        uint64_t skipped_events = 0;
    };
    StepCounts last_step;
    std::chrono::steady_clock::time_point t_start;
    std::chrono::steady_clock::time_point t_last_progress;
    std::string raw_dump_file;
    std::string calib_file;
    std::string output_file;
    std::string bins_file;
    std::vector<int> frame_bits;
    std::vector<int16_t> channel_enabled;
    std::vector<uint64_t> channel_events;
    std::vector<Table> histograms;  // table 2c: channel c's FINE_TIME (rise), 2c+1 FINE_WIDTH
    std::vector<Table> cal_tables;  // bin widths after an analysis, bin centres after loading
    uint16_t min_clearance = 0;
    uint16_t clearance = 0;
    uint16_t min_overlap = 0;
    double max_bin_width = 0;
    double stdev_bin_width = 0;
    double overlap = 1000.0;
    double step_frequency = 0;
    double max_rate_kevts = 0;
    double min_pwidth_ns = 0;
    uint8_t cw_shift = 0;
    uint8_t ft_shift = 0;
    uint8_t ct_shift = 0;
    double coarse_period_ps = 0;
    std::array<double, 256> overflow_offset{};
    double overflow_increment = 0;
    std::array<uint64_t, 256> prev_coarse{};
    Sink sink;
    double pll_frequency = 0;
    uint8_t coarse_ts_bits = 0;
    uint8_t coarse_width_bits = 0;
    uint8_t fine_bits = 0;
    int16_t channels = -1;
    double dynamic_range_ns = 0;
    double max_pulse_width_ns = 0;
    velk_specs_t firmware_specs;
    velk_specs_t calib_specs;
    uint8_t mode = MODE_CALIBRATED;
    // Asked while a step waits: a non-empty answer ("SIGINT") ends the step early, cleanly.
    std::function<std::string()> stop_request;
    // What ended the last step early; "" when it ran as planned.
    std::string interruption;

  private:
    static void log_user_writer_values(uint64_t n);
    void require_board() const;
    // Throws for a channel the firmware does not have.
    void check_channel(uint16_t ch) const;
    // The four fields of a raw word for the current geometry.
    struct Fields;
    // What process_events does with a batch in each mode; the channel is known to the tables
    // for the last two.
    void raw_lines(int writer, const uint64_t* words, size_t n, const Fields& f);
    void calibrated_lines(int writer, const uint64_t* words, size_t n, const Fields& f);
    void histogram_counts(int writer, const uint64_t* words, size_t n, const Fields& f);

    // The step's run while it lasts, for the decoder's counters in the progress lines.
    const AcquisitionRun* run = nullptr;
    TextBlock text_block;
    uint64_t skipped_events = 0;
    uint64_t user_writer_values = 0;
};
