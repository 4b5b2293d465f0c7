/*
 * Measures photon count rates of the enabled channels as their fine time threshold and the coarse
 * time threshold are stepped. validateOptions() checks and normalises the ranges, the channel list
 * and the capture time. execute_command() reads the chip's current thresholds, writes the results
 * header and then runs coarse_step_scan() for each coarse value. That step sweeps each enabled
 * channel with vth_sweep(), which gets each point from measure_pcr()'s summed counter windows, and
 * appends the rows every channel completed through print_pcr(). The progress bar and
 * points_measured are shared by all these calls within one repetition, and -L repeats the whole
 * scan until a stop signal arrives.
 */
#include "kestrelix/cmd/photon_count_cmd.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "velk/daq/output_file.h"
#include "velk/frame/stop_signals.h"
#include "velk/util/sleep.h"
#include "velk/util/writable_path.h"

namespace po = boost::program_options;
namespace cr = count_rates;

namespace {

// A day per measurement is past any bench use and keeps the window count exact.
constexpr double max_milliseconds = 86'400'000;
// The counter register follows its window's flag a little later; the pause after the read
// leaves the next window most of its time.
constexpr unsigned settle_ms = 2;
constexpr unsigned after_read_ms = 6;

// Streams the value so a refusal shows it as typed: 0.5 prints as "0.5", not to_string's
// "0.500000".
std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Only the first `count` entries are checked (start and stop), because a third coarse_range entry
// is the step, which has its own range; e.g. "-v 10 70" throws quoting 70 if 70 is above
// cr::max_fine.
void check_thresholds(const char* name, const std::vector<int64_t>& values, size_t count) {
    for (size_t i = 0; i < std::min(count, values.size()); ++i)
        if (values[i] < 0 || values[i] > cr::max_fine)
            throw std::string("--") + name + " out of range (" + std::to_string(values[i]) +
                "). Range: 0-63";
}

}  // namespace

po::options_description KestrelixPhotonCountCmd::options() {
    po::options_description desc("Threshold scan test", command_line_length,
                                 min_description_length);
    // clang-format off
    desc.add_options()
        ("milliseconds,m", po::value<double>(&milliseconds)->default_value(100),
         "Select the capture time (in milliseconds) for the photon count measurement.")
        ("results,r", po::value<std::string>(&results)->default_value(""),
         "Specify the results file name. MANDATORY.")
        ("vth_range,v", po::value<std::vector<int64_t>>(&vth_range)->multitoken(),
         "Select the range of channel timing comparator VTH to perform the Photon Count VTH "
         "sweep. When no specified, the test is performed once with the current chip VTH "
         "configuration. (0 < ICTth[ch] < 63)")
        ("coarse_range,V", po::value<std::vector<int64_t>>(&coarse_range)->multitoken(),
         "Select the range [start stop step] of coarse timing comparator VTH to perform the "
         "Photon Count VTH sweep. When no specified, the test is performed once with the "
         "current chip coarse VTH configuration. (0 < IbITthCoarse < 63)")
        ("inf_loop,L", po::bool_switch(&inf_loop),
         "Loops eternally until user presses [Ctrl+C].")
        ("ch_enable,e", po::value<std::vector<int64_t>>(&ch_enable)->multitoken(),
         "List of enabled for this test (all disabled by default). Format: [chx] [chy] .. "
         "[chz]");
    // clang-format on
    return desc;
}

void KestrelixPhotonCountCmd::validateOptions(po::variables_map&) {
    // The results path is required because every coarse step appends to it; the empty default is
    // what marks it as missing.
    if (results.empty()) throw std::string("You must specify the results file name (-r option)");
    has_vth_range = !vth_range.empty();
    if (has_vth_range) {
        if (vth_range.size() < 2)
            throw std::string(
                "Specify two VTH values for channel timing discriminator (start + stop)");
        check_thresholds("vth_range", vth_range, 2);
        // A reversed range is accepted and swapped, and the count is inclusive: "-v 40 10" sweeps
        // 10 to 40, so vth_count = 31. Any entries beyond the second are ignored.
        if (vth_range[0] > vth_range[1]) std::swap(vth_range[0], vth_range[1]);
        vth_count = static_cast<uint16_t>(vth_range[1] - vth_range[0] + 1);
    } else {
        vth_count = 1;
    }
    has_coarse_range = !coarse_range.empty();
    if (has_coarse_range) {
        if (coarse_range.size() < 2)
            throw std::string(
                "Specify two coarse VTH values for channel timing discriminator (start + stop)");
        check_thresholds("coarse_range", coarse_range, 2);
        // Without a third entry the coarse range is walked one value at a time.
        const int64_t step = coarse_range.size() > 2 ? coarse_range[2] : 1;
        // A step of 0 never leaves the coarse loop.
        if (step < 1 || step > cr::max_fine)
            throw "--coarse_range step out of range (" + std::to_string(step) + "). Range: 1-63";
        coarse_step = static_cast<uint16_t>(step);
        if (coarse_range[0] > coarse_range[1]) std::swap(coarse_range[0], coarse_range[1]);
        // coarse_count is the inclusive span, not the number of steps: "-V 10 20 5" gives 11, and
        // execute_command walks 10, 15 and 20.
        coarse_count = static_cast<uint16_t>(coarse_range[1] - coarse_range[0] + 1);
        // A coarse sweep without -v sweeps the whole fine range at each coarse value, so the table
        // is filled from 0 to cr::max_fine.
        if (!has_vth_range) {
            vth_range = {0, cr::max_fine};
            has_vth_range = true;
            vth_count = cr::thresholds;
        }
    } else {
        coarse_count = 1;
        coarse_step = 1;
        // The warning fires only when neither range was given, so each enabled channel is measured
        // once at its current thresholds and coarse value.
        if (vth_count == 1)
            LOG(WARNING) << "No VTH range provided. Single measurement with default parameters "
                            "is done...";
    }
    if (ch_enable.empty()) {
        LOG(FATAL) << "Specify at least one channel (--ch_enable option).";
        throw std::string("Aborting...");
    }
    // The list becomes a mask, so a duplicate simply sets the same entry again.
    channel_on.fill(false);
    for (int64_t ch : ch_enable) {
        if (ch < 0 || ch >= cr::channels)
            throw "Wrong channel number (" + std::to_string(ch) +
                ") in --ch_enable option. Channels: 0-15";
        channel_on[static_cast<size_t>(ch)] = true;
    }
    // Counts list entries, duplicates included; execute_command derives the point total from the
    // mask instead.
    enabled_count = static_cast<uint16_t>(ch_enable.size());
    // Written this way round, NaN fails too: a capture of no window gives no rate.
    if (!(milliseconds > 0 && milliseconds <= max_milliseconds))
        throw "--milliseconds out of range (" + number_text(milliseconds) +
            "). Range: above 0 up to " + std::to_string(static_cast<long long>(max_milliseconds));
    // Checked here, before any board traffic, so a bad path fails without touching the chip.
    if (!velk::writable_path(results))
        throw "Unable to open output file '" + results + "' for writing!";
    run_record.keep_beside(results);
}

// Reads the chip's registers into the parameter model and records them. It then stages every
// channel's settings: !OE is 0 for enabled channels and 1 for the rest, and time and energy
// outputs are off. The staged values reach the chip with the first dump_to_spi in vth_sweep.
void KestrelixPhotonCountCmd::init_kstx_board() {
    kstx_board = std::make_unique<KestrelixBoard>(get_board());
    kstx_board->enable_ftdi_clk(true);
    VelkParams& params = kstx_board->get_params();
    params.read_from_spi();
    run_record.asic_configuration(params);
    LOG(INFO) << "List of the enabled channels for the test:";
    for (int ch = 0; ch < cr::channels; ++ch) {
        char line[32];
        // Fixed-width line, e.g. "  - CH[ 3] = ON ", so the 16 lines align in the log.
        std::snprintf(line, sizeof line, "  - CH[%2d] = %s", ch, channel_on[ch] ? "ON " : "OFF");
        LOG(INFO) << line;
        params.set_value(KestrelixBoard::channel_param("!OE", ch), channel_on[ch] ? 0 : 1);
        params.set_value(KestrelixBoard::channel_param("TimeOutEn", ch), 0);
        params.set_value(KestrelixBoard::channel_param("EnergyOutEn", ch), 0);
    }
}

double KestrelixPhotonCountCmd::measure_pcr() {
    // Only windows that start after the threshold was written are counted: a stale flag is
    // taken, and the window that was running during the write (two thresholds) is dropped.
    kstx_board->counter_ready();
    kstx_board->wait_counter_ready();
    // The window count and the final rate both come from count_rates, so the rate is counts per
    // window as that module defines it.
    const uint64_t windows = cr::windows_for(milliseconds);
    uint64_t counts = 0;
    for (uint64_t w = 0; w < windows; ++w) {
        kstx_board->wait_counter_ready();
        // Each window's read waits for its ready flag, then settle_ms, then pauses after_read_ms,
        // so every window is read exactly once.
        velk::sleep_ms(settle_ms);
        counts += kstx_board->read_counter();
        velk::sleep_ms(after_read_ms);
    }
    return cr::rate(counts, windows);
}

// Measures one channel at each fine threshold from start to stop and returns how many points it
// managed before a stop signal.
unsigned KestrelixPhotonCountCmd::vth_sweep(uint16_t channel, uint16_t start, uint16_t stop,
                                            std::array<double, cr::thresholds>& row) {
    LOG(INFO) << "PCR VTH scan (" << start << " to " << stop << ") for channel " << channel
              << "...";
    VelkParams& params = kstx_board->get_params();
    // Every channel's IthCh is zeroed first, so only the swept channel's fine threshold is
    // non-zero during its sweep.
    for (int ch = 0; ch < cr::channels; ++ch)
        params.set_value(KestrelixBoard::channel_param("IthCh", ch), 0);
    unsigned measured = 0;
    for (uint16_t v = start; v <= stop; ++v) {
        // Checked before each point, so a point already being measured finishes; row[v] is filled
        // only for measured points.
        if (!StopSignals::received().empty()) break;
        params.set_value(KestrelixBoard::channel_param("IthCh", channel), v);
        params.dump_to_spi();
        // row.at() bounds-checks v against the table's width, throwing std::out_of_range rather
        // than writing past it.
        row.at(v) = measure_pcr();
        LOG(DEBUG) << "PCR[ch=" << channel << ",i_vth=" << v << "] = " << row[v];
        ++measured;
        // points_measured runs across all channels and coarse steps of one repetition, matching
        // the total given to the Progress.
        progress->update(++points_measured);
    }
    return measured;
}

// Writes the header once per run, not per repetition; each later coarse step appends its rows
// after it.
void KestrelixPhotonCountCmd::write_pcr_header() {
    OutputFile out;
    try {
        out.open(results, true);
    } catch (const std::string&) {
        throw "Unable to open output file '" + results + "' for writing!";
    }
    const std::string header = cr::header(milliseconds);
    out.write(header.data(), header.size());
    out.close();
}

// Collects the text of all rows and writes it in one append. The file is reopened for each coarse
// step, so rows from finished steps stay on disk even if a later step is interrupted.
unsigned KestrelixPhotonCountCmd::print_pcr(uint16_t coarse, const Thresholds& starts,
                                            const cr::RateTable& table, unsigned rows) {
    LOG(INFO) << "";
    OutputFile out;
    try {
        out.open_for_append(results);
    } catch (const std::string&) {
        throw "Unable to open output file '" + results + "' for append!";
    }
    const cr::Step step{coarse, channel_on, starts, &table};
    std::string text;
    for (unsigned i = 0; i < rows; ++i) {
        LOG(INFO) << "VTH " << i + 1 << " / " << vth_count << "...";
        // cr::row is given the per-channel start thresholds, so it can map row i to each channel's
        // own threshold start + i.
        const cr::Row row = cr::row(step, i);
        LOG(INFO) << "Ch[00-07]:\t" << row.low_channels;
        LOG(INFO) << "Ch[08-15]:\t" << row.high_channels;
        text += row.line;
    }
    out.write(text.data(), text.size());
    out.close();
    return rows;
}

// Sets the coarse value, then for each enabled channel turns on its time output, routes it through
// vose_mux_sel and sweeps it, turning the output off again afterwards.
bool KestrelixPhotonCountCmd::coarse_step_scan(uint16_t coarse, const Thresholds& current,
                                               Thresholds& starts, cr::RateTable& table,
                                               uint64_t& rows_written) {
    VelkParams& params = kstx_board->get_params();
    params.set_value("IbITthCoarse", coarse);
    LOG(INFO) << "";
    LOG(INFO) << "VTH Coarse = " << coarse;
    // A row is complete once every enabled channel was measured at it.
    unsigned complete_rows = vth_count;
    for (uint16_t ch = 0; ch < cr::channels; ++ch) {
        if (!channel_on[ch]) continue;
        // A stop seen before a later enabled channel drops every row of this step. Partly measured
        // rows are therefore written only when the interrupted sweep was the last enabled
        // channel's.
        if (!StopSignals::received().empty()) {
            complete_rows = 0;
            break;
        }
        params.set_value(KestrelixBoard::channel_param("TimeOutEn", ch), 1);
        kstx_board->vose_mux_sel(1, static_cast<uint8_t>(ch));
        // Without -v, start and stop are both the channel's current IthCh, so its sweep is a
        // single point.
        starts[ch] = has_vth_range ? static_cast<uint16_t>(vth_range[0]) : current[ch];
        const uint16_t stop = has_vth_range ? static_cast<uint16_t>(vth_range[1]) : current[ch];
        // The step's rows are limited to the shortest sweep: with vth_count 31, if the last
        // channel stops after 12 points, 12 rows are written.
        complete_rows = std::min(complete_rows, vth_sweep(ch, starts[ch], stop, table[ch]));
        params.set_value(KestrelixBoard::channel_param("TimeOutEn", ch), 0);
    }
    if (complete_rows > 0) rows_written += print_pcr(coarse, starts, table, complete_rows);
    return StopSignals::received().empty();
}

void KestrelixPhotonCountCmd::execute_command() {
    StopSignals signals;
    init_kstx_board();
    VelkParams& params = kstx_board->get_params();
    // Read after init_kstx_board's read_from_spi, so these are the chip's thresholds before this
    // run changed anything.
    Thresholds current{};
    for (int ch = 0; ch < cr::channels; ++ch)
        current[ch] = params.get_value(KestrelixBoard::channel_param("IthCh", ch));
    const auto coarse_start = static_cast<uint16_t>(
        has_coarse_range ? coarse_range[0] : params.get_value("IbITthCoarse"));
    write_pcr_header();

    Thresholds starts{};
    cr::RateTable table{};
    uint64_t repetitions = 0;
    uint64_t rows_written = 0;
    double duration = 0;
    bool stopped = false;
    // A channel listed twice is measured once.
    const auto channels =
        static_cast<uint64_t>(std::count(channel_on.begin(), channel_on.end(), true));
    // Steps are the coarse span divided by the step, rounded up: "-V 10 20 5" with two distinct
    // channels and vth_count 31 gives 3 x 2 x 31 = 186 points.
    const uint64_t points =
        uint64_t{(coarse_count + coarse_step - 1u) / coarse_step} * channels * vth_count;
    do {
        points_measured = 0;
        progress = std::make_unique<velk::Progress>(
            inf_loop ? "PCR repetition " + std::to_string(repetitions + 1) : "PCR scan", points,
            "points", velk::Progress::Elsewhere::nothing);
        const auto start = std::chrono::steady_clock::now();
        // coarse is unsigned, so coarse_start + coarse_count cannot wrap a 16-bit counter; the
        // loop also ends at the first coarse step that reports a stop.
        for (unsigned coarse = coarse_start; coarse < coarse_start + coarse_count && !stopped;
             coarse += coarse_step)
            stopped = !coarse_step_scan(static_cast<uint16_t>(coarse), current, starts, table,
                                        rows_written);
        // An interrupted repetition is not counted and its progress is not finished; duration
        // keeps the time of the last complete repetition.
        if (stopped) break;
        progress->finish(points_measured);
        duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++repetitions;
    } while (inf_loop);
    // The chip is left with every time output off, as the model holds it after each sweep.
    params.dump_to_spi();
    run_record.count("repetitions", repetitions);
    run_record.count("rows", rows_written);
    LOG(INFO) << "";
    if (stopped) {
        LOG(WARNING) << "PCR test interrupted by " << StopSignals::received() << " after "
                     << repetitions << " complete repetitions: " << rows_written
                     << " result rows in " << results;
    } else {
        LOG(INFO) << "PCR test ended after " << duration << " seconds.";
    }
    // The board is released only at the end; an exception thrown earlier leaves the release to the
    // unique_ptr's owner.
    kstx_board.reset();
}
