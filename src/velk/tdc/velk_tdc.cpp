/*
 * Runs the board side of the TDC: the geometry copied from the board's capability record, the
 * control and channel switches as bits of internal registers, a few register reads, and one
 * acquisition step. do_acq_step resets the step's counters, opens the sinks, and drives an
 * AcquisitionRun whose decoder hands each batch of one writer's raw words to process_events.
 * process_events dispatches the batch by mode to raw text, calibrated text or histogram counts,
 * then writes the text to the sink. While the step lasts, `run` points at the AcquisitionRun so
 * that print_progress can read the decoder's counters.
 */
#include "velk/tdc/velk_tdc.h"

#include <easylogging++.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "velk/core/velk_board.h"
#include "velk/daq/acquisition_run.h"
#include "velk/tdc/tdc_text.h"
#include "velk/util/progress.h"

namespace {

// Internal registers of the TDC.
constexpr BYTE status_reg = 8;
constexpr BYTE control_reg = 14;
constexpr BYTE first_channel_reg = 15;
// Bits of the control register.
constexpr uint8_t coarse_reset_bit = 3;
constexpr uint8_t trigger_filter_bit = 4;
constexpr uint8_t crt_master_bit = 5;
constexpr uint8_t crt_filter_bit = 6;
// Bit of the status register: the core has seen a coarse-reset pulse.
constexpr uint8_t coarse_reset_seen_bit = 5;
// The firmware holds the minimum pulse width in one register byte.
constexpr double max_min_pwidth_cycles = 255;

const char* on_off(bool on) { return on ? "Enabling" : "Disabling"; }

// One field of the raw word. A field placed beyond bit 63 (a geometry no decoder delivers)
// reads as 0 instead of shifting out of range.
struct Field {
    // With at == 64 or beyond, shift and mask stay 0, so of() returns 0 for every word.
    unsigned shift = 0;
    uint64_t mask = 0;
    Field(unsigned at, unsigned bits) {
        if (at >= 64) return;
        shift = at;
        // A 64-bit width gets a full mask because shifting 1 by 64 is undefined. Field(16, 8), for
        // example, gives shift 16 and mask 0xFF.
        mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    }
    uint64_t of(uint64_t word) const { return (word >> shift) & mask; }
};

// Clears `slot` when the step ends, however it ends.
struct RunSlot {
    const AcquisitionRun*& slot;
    // The destructor nulls the slot when do_acq_step leaves, by return or by throw, so
    // print_progress never reads a run that has ended.
    RunSlot(const AcquisitionRun*& slot, const AcquisitionRun& run) : slot(slot) { slot = &run; }
    ~RunSlot() { slot = nullptr; }
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;
};

}  // namespace

// The shifts follow the word layout. With 8 fine bits and 10 coarse-width bits, cw_shift is 8,
// ft_shift is 18 and ct_shift is 26, where COARSE_TIME starts.
VelkTDC::VelkTDC(VelkBoard& board)
    : board(&board),
      frame_bits(board.specs().frame_bits),
      cw_shift(board.specs().fine_bits),
      ft_shift(static_cast<uint8_t>(board.specs().fine_bits + board.specs().coarse_width_bits)),
      ct_shift(static_cast<uint8_t>(2 * board.specs().fine_bits + board.specs().coarse_width_bits)),
      coarse_ts_bits(board.specs().coarse_ts_bits),
      coarse_width_bits(board.specs().coarse_width_bits),
      fine_bits(board.specs().fine_bits),
      channels(board.specs().tdc_channels),
      firmware_specs(board.specs()) {
    reset();
}

VelkTDC::VelkTDC() = default;

// An offline instance has no board, so it has nothing to reset.
VelkTDC::~VelkTDC() {
    if (board == nullptr) return;
    try {
        reset();
    } catch (const std::string& e) {
        // A destructor cannot throw; the failure that led here is already on its way up.
        LOG(ERROR) << "TDC core reset failed: " << e;
    }
}

void VelkTDC::reset() {
    board->clear_internal_registers();
    board->velk_reset_cmd();
}

void VelkTDC::set_file_names(std::string raw_dump, std::string output, std::string calib,
                             std::string bins) {
    raw_dump_file = std::move(raw_dump);
    output_file = std::move(output);
    calib_file = std::move(calib);
    bins_file = std::move(bins);
}

void VelkTDC::set_acquisition_params(uint64_t events, uint64_t msecs, uint64_t progress, int packet,
                                     int frames, double max_rate, double min_pwidth,
                                     double overlap_limit, uint16_t clearance_limit) {
    events_to_acquire = events;
    msecs_to_acquire = msecs;
    progress_interval = progress;
    packet_size = packet;
    frames_between_checks = frames;
    max_rate_kevts = max_rate;
    min_pwidth_ns = min_pwidth;
    // Any fractional part of the overlap limit is dropped.
    min_overlap = static_cast<uint16_t>(static_cast<int64_t>(overlap_limit));
    min_clearance = clearance_limit;
}

void VelkTDC::allocate_tables() {
    // With a negative channel count (an unknown geometry) the vectors are empty. Each channel gets
    // two tables: the rise one at 2c and the fall one at 2c+1.
    const size_t n = channels > 0 ? static_cast<size_t>(channels) : 0;
    channel_events.assign(n, 0);
    histograms.assign(2 * n, Table{});
    cal_tables.assign(2 * n, Table{});
}

void VelkTDC::clear_histograms() {
    std::fill(channel_events.begin(), channel_events.end(), 0);
    for (Table& t : histograms) t.fill(0.0);
}

void VelkTDC::update_ranges(double f) {
    // 2^bits cycles divided by f in MHz gives µs, and the factor 1000 turns that into ns. For
    // example, 16 coarse-time bits at 100 MHz give 65536 / 100 × 1000 = 655360 ns.
    dynamic_range_ns = std::ldexp(1.0, coarse_ts_bits) / f * 1000.0;
    max_pulse_width_ns = std::ldexp(1.0, coarse_width_bits) / f * 1000.0;
}

void VelkTDC::require_board() const {
    if (board == nullptr)
        throw std::string("This TDC has no board: an offline instance only converts files");
}

void VelkTDC::en_coarse_rst(bool on) {
    require_board();
    LOG(DEBUG) << on_off(on) << " coarse reset...";
    board->set_internal_register_bit(control_reg, coarse_reset_bit, on);
}

void VelkTDC::en_trg_filt(bool on) {
    require_board();
    LOG(DEBUG) << on_off(on) << " TDC filter by trigger...";
    board->set_internal_register_bit(control_reg, trigger_filter_bit, on);
}

void VelkTDC::en_crt_master(bool on) {
    require_board();
    LOG(DEBUG) << on_off(on) << " TDC CRT Master mode...";
    board->set_internal_register_bit(control_reg, crt_master_bit, on);
}

void VelkTDC::en_crt_filt(bool on) {
    require_board();
    LOG(DEBUG) << on_off(on) << " TDC filter by coincidence trigger (CRT)...";
    board->set_internal_register_bit(control_reg, crt_filter_bit, on);
}

void VelkTDC::check_channel(uint16_t ch) const {
    require_board();
    // Beyond the channels the registers belong to other blocks of the core.
    if (ch >= channels)
        throw "TDC channel #" + std::to_string(ch) + " does not exist: the firmware has " +
            std::to_string(channels) + " channels";
}

void VelkTDC::channel_enable(uint16_t ch, bool on) {
    check_channel(ch);
    LOG(DEBUG) << on_off(on) << " TDC channel #" << ch << "...";
    // Each register holds four channels, two bits per channel: enable on the even bit, calibration
    // pulse on the odd bit. Channel 6, for example, uses register 16 with enable at bit 4 and
    // calibration pulse at bit 5.
    board->set_internal_register_bit(static_cast<BYTE>(first_channel_reg + ch / 4),
                                     static_cast<uint8_t>(2 * (ch % 4)), on);
}

void VelkTDC::channel_calib_pulse(uint16_t ch, bool on) {
    check_channel(ch);
    LOG(DEBUG) << on_off(on) << " calibration pulse in TDC channel #" << ch << "...";
    board->set_internal_register_bit(static_cast<BYTE>(first_channel_reg + ch / 4),
                                     static_cast<uint8_t>(2 * (ch % 4) + 1), on);
}

double VelkTDC::get_pll_ref_clk_frequency(int averages) {
    require_board();
    if (averages < 1)
        throw "The reference clock frequency needs at least one reading, not " +
            std::to_string(averages);
    BYTE addr = firmware_specs.ref_clk_reg;
    double sum = 0;
    // The register is read once per average, and the mean of the readings is returned.
    for (int i = 0; i < averages; ++i) {
        uint64_t mhz = 0;
        board->read_internal_register(1, &addr, &mhz);
        sum += static_cast<double>(mhz);
    }
    const double mean = sum / averages;
    LOG(DEBUG) << "PLL Ref. Clock Frequency = " << mean << " MHz (" << averages << " averages)";
    return mean;
}

bool VelkTDC::check_readout_error_counters() {
    require_board();
    board->drain_input();
    const unsigned k = firmware_specs.tdc_channels;
    // Two channels share a register. With 5 channels there are 3 registers, and channel 4 sits in
    // the low nibble of the third.
    const unsigned n = (k + 1) / 2;
    if (n == 0) return false;
    // Two 4-bit counters per register: the even channel in the low nibble.
    std::array<BYTE, 128> addrs;
    std::array<uint64_t, 128> values{};
    for (unsigned i = 0; i < n; ++i)
        addrs[i] = static_cast<BYTE>(firmware_specs.error_counters_base + i);
    board->read_internal_register(static_cast<BYTE>(n), addrs.data(), values.data());
    bool errors = false;
    for (unsigned c = 0; c < k; ++c) {
        const unsigned counter = (values[c / 2] >> (c % 2 == 0 ? 0 : 4)) & 0xF;
        LOG(DEBUG) << "TDC_READOUT_ERR_CNT[Ch=" << c << "] = " << counter;
        // A disabled channel's counter is logged but never marks an error.
        if (counter != 0 && channel_is_enabled(c)) errors = true;
    }
    return errors;
}

bool VelkTDC::coarse_rst_detected() {
    require_board();
    BYTE addr = status_reg;
    uint64_t status = 0;
    board->read_internal_register(1, &addr, &status);
    return ((status >> coarse_reset_seen_bit) & 1) != 0;
}

void VelkTDC::log_user_writer_values(uint64_t n) {
    // The user writers of a TDC firmware stream beside it: their values are no TDC events.
    if (n != 0) LOG(DEBUG) << n << " values of the DAQ's user writers are no TDC events";
}

void VelkTDC::do_acq_step(double f) {
    require_board();
    step_frequency = f;
    events_seen = 0;
    skipped_events = 0;
    user_writer_values = 0;
    interruption.clear();
    // The value is truncated to whole cycles. At 200 MHz, a 10 ns minimum gives 2 cycles. The
    // negated test also rejects NaN.
    const double min_pwidth_cycles = std::trunc(f * min_pwidth_ns / 1000);
    if (!(min_pwidth_cycles >= 0 && min_pwidth_cycles <= max_min_pwidth_cycles)) {
        throw tdc_text::text("A minimum pulse width of ", min_pwidth_ns, " ns is ",
                             min_pwidth_cycles, " cycles at ", f, " MHz: the TDC counts at most ",
                             max_min_pwidth_cycles);
    }
    const bool histogramming = mode == MODE_HISTOGRAM;
    // The histogram mode produces no event file, so the sink stays closed.
    if (!histogramming) sink.open(output_file);
    // Each step of a frequency scan dumps to its own file.
    Sink raw_dump;
    Sink* raw_sink = nullptr;
    if (!raw_dump_file.empty()) {
        raw_dump.open_file(tdc_text::step_file_name(raw_dump_file, f));
        raw_sink = &raw_dump;
    }

    board->set_daq_max_rate(max_rate_kevts);
    board->set_tdc_min_pwidth_cycles(static_cast<uint16_t>(min_pwidth_cycles));
    AcquisitionPlan plan{frames_between_checks, 1, static_cast<uint32_t>(packet_size)};
    plan.skip_daq_stop_before_start = true;
    plan.keep_ftdi_clock = true;
    plan.reader_timeout = reader_timeout;
    plan.crt_wait = reader_crt_wait;
    AcquisitionRun acquisition(*board, plan, stop_request);
    // From here until the function returns, print_progress can read this run's decoder counters.
    const RunSlot slot(run, acquisition);
    // A nonzero event count takes precedence, and the time limit applies only when it is 0.
    const auto wait = events_to_acquire != 0
                          ? AcquisitionRun::Wait::for_events(events_to_acquire)
                          : AcquisitionRun::Wait::for_milliseconds(msecs_to_acquire);
    t_start = t_last_progress = std::chrono::steady_clock::now();
    const bool by_events = wait.kind == AcquisitionRun::Wait::events;
    velk::Progress progress("Acquiring", wait.amount, by_events ? "events" : "ms",
                            velk::Progress::Elsewhere::nothing);
    // Progress is counted in events, or in milliseconds since the reader started.
    const auto progress_done = [&] {
        return by_events ? events_seen
                         : static_cast<uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - acquisition.started_at())
                                   .count());
    };
    acquisition.decode({frame_bits,
                        [&](int writer, int count, uint64_t* words) {
                            // Rates count from the reader's start.
                            if (events_seen == 0) {
                                t_start = t_last_progress = acquisition.started_at();
                                progress.count_from(t_start);
                            }
                            // Each batch is handled first, and the progress bar is updated only
                            // afterwards.
                            process_events(writer, count, words);
                            progress.update(progress_done());
                        },
                        raw_sink},
                       wait);
    // Batches arrive whole, so the event count can overshoot the target. The bar is capped at the
    // planned amount.
    progress.finish(std::min(progress_done(), wait.amount), acquisition.seconds());
    interruption = acquisition.interruption();
    t_start = acquisition.started_at();
    if (!histogramming) sink.close();
    raw_dump.close();

    print_progress();
    const EventDecoder& decoder = acquisition.decoder();
    // These counters are kept for the run's record after the decoder is gone.
    last_step = {events_seen, decoder.get_errors(), decoder.get_total_bytes(),
                 decoder.get_discarded_bytes(), skipped_events};
    LOG(INFO) << "Found " << decoder.get_errors() << " errors and discarded "
              << static_cast<double>(decoder.get_discarded_bytes()) / 1000 << " kB out of "
              << static_cast<double>(decoder.get_total_bytes()) / 1000 << " kB";
    log_user_writer_values(user_writer_values);
    if (skipped_events != 0)
        LOG(WARNING) << "Skipped " << skipped_events
                     << " events: their channel has no tables or their fine code is beyond "
                     << fine_codes - 1;
    check_readout_error_counters();
}

struct VelkTDC::Fields {
    Field fine_width, coarse_width, fine_time, coarse_time;
};

// Event numbers are events_seen + i because process_events advances events_seen only after the
// whole batch.
void VelkTDC::raw_lines(int writer, const uint64_t* words, size_t n, const Fields& f) {
    constexpr size_t widest_number = 20;  // the digits of any 64-bit value
    // Each event line reserves room for six numbers of at most 20 digits, each followed by a
    // separator, so to_chars can never run short.
    char* p = text_block.room(n * 6 * (widest_number + 1));
    const auto put = [&p](uint64_t v, char after) {
        p = std::to_chars(p, p + widest_number, v).ptr;
        *p++ = after;
    };
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = words[i];
        put(events_seen + i, '\t');
        put(static_cast<uint64_t>(writer), '\t');
        put(f.coarse_time.of(w), '\t');
        put(f.fine_time.of(w), '\t');
        put(f.coarse_width.of(w), '\t');
        put(f.fine_width.of(w), '\n');
    }
    text_block.advance_to(p);
}

void VelkTDC::calibrated_lines(int writer, const uint64_t* words, size_t n, const Fields& f) {
    // Fine codes can fall outside the tables only with more than 8 fine bits.
    const bool check_codes = fine_bits > 8;
    // The writer's number and its tab, copied as a fixed-size block.
    char channel[8];
    // The writer is cast to uint8_t, so it has at most three digits, which fits the four bytes
    // given.
    char* channel_end = std::to_chars(channel, channel + 4, static_cast<uint8_t>(writer)).ptr;
    *channel_end++ = '\t';
    const auto channel_size = static_cast<size_t>(channel_end - channel);
    constexpr size_t widest_event = 20;
    char* p = text_block.room(n * (widest_event + 1 + sizeof channel + calibrated_tail_room));
    // A skipped event still uses up its number, so the numbers in the file can have gaps.
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = words[i];
        const uint64_t ft = f.fine_time.of(w);
        const uint64_t fw = f.fine_width.of(w);
        if (check_codes && !accepts(writer, ft, fw)) {
            ++skipped_events;
            continue;
        }
        uint64_t ts = 0;
        uint64_t width = 0;
        convert_raw_data(writer, static_cast<uint16_t>(fw), f.coarse_width.of(w),
                         static_cast<uint16_t>(ft), f.coarse_time.of(w), ts, width);
        p = std::to_chars(p, p + widest_event, events_seen + i).ptr;
        *p++ = '\t';
        // The whole 8-byte array is copied, but p moves only past the used bytes. The tail then
        // overwrites the rest, which is why the room per event counts sizeof channel.
        std::memcpy(p, channel, sizeof channel);
        p = put_calibrated_tail(p + channel_size, ts, width);
    }
    text_block.advance_to(p);
}

void VelkTDC::histogram_counts(int writer, const uint64_t* words, size_t n, const Fields& f) {
    const bool check_codes = fine_bits > 8;
    const auto c = static_cast<size_t>(writer);
    // Table 2c counts FINE_TIME codes (the rise) and table 2c+1 counts FINE_WIDTH codes (the
    // fall). channel_events counts only the accepted events.
    Table& rise = histograms[2 * c];
    Table& fall = histograms[2 * c + 1];
    for (size_t i = 0; i < n; ++i) {
        const uint64_t ft = f.fine_time.of(words[i]);
        const uint64_t fw = f.fine_width.of(words[i]);
        if (check_codes && !accepts(writer, ft, fw)) {
            ++skipped_events;
            continue;
        }
        ++channel_events[c];
        rise[ft] += 1.0;
        fall[fw] += 1.0;
    }
}

void VelkTDC::process_events(int writer, int count, uint64_t* words) {
    if (count <= 0) return;
    const auto n = static_cast<size_t>(count);
    const bool histogramming = mode == MODE_HISTOGRAM;
    text_block.clear();
    // The column header is written only with the step's first non-empty batch, since events_seen
    // is 0 just then.
    if (events_seen == 0 && !histogramming)
        text_block.append(mode == MODE_CALIBRATED
                              ? "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS\n"
                              : "#EVT\t#WID\tCOARSE_TIME\tFINE_TIME\tCOARSE_WIDTH\tFINE_WIDTH\n");
    const Fields fields{{0, fine_bits},
                        {cw_shift, coarse_width_bits},
                        {ft_shift, fine_bits},
                        {ct_shift, coarse_ts_bits}};
    // The writer is the same for the whole batch: a channel the tables do not hold (a user DAQ
    // writer, or tables not allocated) is skipped whole.
    const auto c = static_cast<size_t>(writer);
    // accepts with zero codes tests only the channel. The histogram mode also needs its own
    // vectors to be large enough.
    const bool channel_known =
        accepts(writer, 0, 0) &&
        (!histogramming || (c < channel_events.size() && 2 * c + 1 < histograms.size()));
    // The raw mode looks nothing up, so it writes every writer's values, user writers included.
    if (mode == MODE_RAW)
        raw_lines(writer, words, n, fields);
    else if (!channel_known)
        (writer >= channels ? user_writer_values : skipped_events) += n;
    else if (histogramming)
        histogram_counts(writer, words, n, fields);
    else
        calibrated_lines(writer, words, n, fields);
    // events_seen counts every value of the batch, including the skipped ones and those of user
    // writers.
    events_seen += n;

    const auto now = std::chrono::steady_clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - t_last_progress);
    // An interval of 0 switches the progress lines off, as the commands' help says.
    if (progress_interval != 0 && since.count() >= 0 &&
        static_cast<uint64_t>(since.count()) > progress_interval) {
        print_progress();
        t_last_progress = now;
    }
    // The text is written after the progress check. A batch that produced no text, such as an
    // all-skipped one, writes nothing.
    if (!histogramming && !text_block.empty())
        sink.write(text_block.data(), static_cast<unsigned>(text_block.size()));
}

// Rates are taken since t_start, which is the reader's start once the first batch has arrived.
// Without a run, bytes and errors show as 0.
void VelkTDC::print_progress() {
    const double kev = static_cast<double>(events_seen) / 1000;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
    const uint64_t total_bytes = run != nullptr ? run->decoder().get_total_bytes() : 0;
    const uint64_t errors = run != nullptr ? run->decoder().get_errors() : 0;
    LOG(INFO) << "Read " << kev << " kEvents (" << kev / s << " kEvt/s, "
              << static_cast<double>(total_bytes) / 1000 / s << " kBytes/s), " << errors
              << " errors";
}
