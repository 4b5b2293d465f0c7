/*
 * Runs the TDC calibration command. Options are bound straight to members, and validateOptions
 * checks and converts them before any board is touched. execute_command then opens the board,
 * refuses firmware without a TDC or a missing analysis limit, enables the channels and prepares
 * the TDC in histogram mode. scan steps the PLL through the frequency range with one acquisition
 * and one bin analysis per step, and stops at the first step that passes or at a stop signal. The
 * passing step's real frequency sets the ranges of the calibration file; an interruption writes
 * nothing, and a scan with no pass only logs the likely causes.
 */
#include "velk/cmd/tdc_calib_cmd.h"

#include <easylogging++.h>

#include <algorithm>
#include <cmath>

#include "velk/cmd/acquisition_limits.h"
#include "velk/cmd/tdc_limits.h"
#include "velk/cmd/tdc_step_record.h"
#include "velk/core/velk_board.h"
#include "velk/frame/stop_signals.h"
#include "velk/tdc/velk_pll.h"
#include "velk/util/progress.h"

namespace po = boost::program_options;

namespace {

// Largest value min_clearance can hold, since the typed int is narrowed to 16 bits.
constexpr uint16_t max_clearance_taps = UINT16_MAX;

}  // namespace

// Most options write into members directly, while en_channels and freq_range stay in the
// variables_map and are read back in validateOptions. Members without a default_value here keep
// the class initialisers, so min_overlap stays -1 and min_clearance_typed stays 0 when the option
// is omitted.
po::options_description TdcCalibCmd::options() {
    po::options_description desc("Multi read options", command_line_length, min_description_length);
    // clang-format off
    desc.add_options()
        ("events,e", po::value<uint64_t>(&events), "Events to acquire from FPGA")
        ("msecs,m", po::value<uint64_t>(&msecs), "Milliseconds to acquire from FPGA")
        ("calib_outfile,o", po::value<std::string>(&calib_outfile), "Calibration data output file")
        ("raw_dump_file,D", po::value<std::string>(&raw_dump_file), "Dump also raw data to file")
        ("frames_between_checks,f", po::value<int>(&frames_between_checks),
         "Frames between checkpoints")
        ("max_rate_kevts,M", po::value<double>(&max_rate_kevts)->default_value(0),
         "DAQ rate limit in kEvts/s. 0 = no filter.")
        ("min_pwidth,W", po::value<double>(&min_pwidth)->default_value(0),
         "Minimum TDC pulse width (in nanoseconds) accepted. 0 = no filter.")
        ("packet_size,p", po::value<int>(&packet_size), "Packet size (default 2048)")
        ("en_channels,E", po::value<std::vector<int16_t>>()->multitoken(),
         "Enables/disables TDC channels independently. All channels enabled when parameter is "
         "not provided")
        ("calib_pulse,P", po::value<bool>(&calib_pulse)->default_value(false)->implicit_value(true)
             ->zero_tokens(),
         "Calibrates TDC channels with an external calibration pulse ('TDC_CALIB_PULSE' port)")
        ("min_overlap,v", po::value<double>(&min_overlap),
         "Minimum overlap allowed between consecutive Fast-Carry Samplers")
        ("max_bin,n", po::value<double>(&max_bin),
         "Maximum allowed bin width (in picoseconds). Default 200")
        ("max_std,d", po::value<double>(&max_std),
         "Maximum allowed bin width standard deviation (in picoseconds). Default 100")
        ("min_clearance,i", po::value<int>(&min_clearance_typed),
         "Minimum clearance allowed (in delay taps) between last FINE value of the N-th cycle "
         "first FINE value of the N+1-th cycle")
        ("taps_phase,a", po::value<int>(&taps_phase),
         "Number of phase taps between consecutive Fast-Carry Samplers. Default = 1")
        ("clk_mon,k", po::value<bool>(&clk_mon)->default_value(false)->implicit_value(true)
             ->zero_tokens(),
         "To enable clock monitor FPGA output (CLK_MON = CLK_FCS/4) and thus synchronize "
         "external devices")
        ("clk_ext,K", po::value<bool>(&clk_ext)->default_value(false)->implicit_value(true)
             ->zero_tokens(),
         "To select the external clock for the TDC")
        ("coarse_rst,c", po::value<bool>(&coarse_rst)->default_value(false)->implicit_value(true)
             ->zero_tokens(),
         "To enable external coarse reset capability ('TDC_COARSE_RST' port)")
        ("freq_range,r", po::value<std::vector<double>>()->multitoken(),
         "TDC sampling range (<min> <max>) in MHz. MANDATORY")
        ("freq_steps,t", po::value<double>(&freq_steps),
         "Frequency steps (in MHz) for calibration scan. Default = 10")
        ("events_progress,s", po::value<uint64_t>(&events_progress),
         "Show progress every N events. 0 to disable")
        ("save_histo,J", po::value<bool>(&save_histo)->default_value(false)->implicit_value(true)
             ->zero_tokens(),
         "Save histogram files");
    // clang-format on
    return desc;
}

void TdcCalibCmd::validateOptions(po::variables_map& vm) {
    if (calib_outfile.empty()) throw std::string("Please specify an output file (-o)");
    // The run record is placed next to the output file as soon as the name is known, before any of
    // the remaining checks can throw.
    run_record.keep_beside(calib_outfile);
    if (events == 0 && msecs == 0)
        throw std::string(
            "Please specify how many events (-e) to acquire or during how many milliseconds "
            "(-m)");
    // 1 is the default and means automatic: a report every twentieth of the events, e.g. 50 for -e
    // 1000. With only -m given, events is 0, so progress reports end up disabled.
    if (events_progress == 1) {
        events_progress = events / 20;
        LOG(DEBUG) << "Calculating progress report to be show every " << events_progress
                   << " events";
    }
    if (frames_between_checks == 0)
        throw std::string("You must define how many frames are there between checkpoints");
    acquisition_limits::check_frames_between_checks(frames_between_checks);
    acquisition_limits::check_packet_size(packet_size);
    if (!vm.count("freq_range"))
        throw std::string(
            "You must specify the TDC sampling frequency range (<min> <max>) where calibration "
            "scan will be done");
    freq_range = vm["freq_range"].as<std::vector<double>>();
    // check_frequency_range guarantees two finite positive values with the lower first, so later
    // code indexes [0] and [1] without further checks.
    tdc_limits::check_frequency_range(freq_range);
    // A step of 0 or less would never reach the range's end.
    if (!std::isfinite(freq_steps) || freq_steps <= 0)
        throw std::string("The frequency step (-t) must be a positive number of MHz");
    // Range-checked on the int before the narrowing cast; otherwise 70000 would wrap to 4464.
    if (min_clearance_typed < 0 || min_clearance_typed > max_clearance_taps)
        throw "The minimum clearance (-i) must be between 0 and " +
            std::to_string(max_clearance_taps) + " delay taps, not " +
            std::to_string(min_clearance_typed);
    min_clearance = static_cast<uint16_t>(min_clearance_typed);
    if (vm.count("en_channels")) en_channels = vm["en_channels"].as<std::vector<int16_t>>();
    // Checked at the top of the range because the cycle count grows with frequency, so a width
    // that fits at the highest step fits at every lower one. For example, 2 ns at 500 MHz is
    // trunc(2 * 500 / 1000) = 1 cycle.
    tdc_limits::check_min_pwidth(min_pwidth, freq_range[1]);
    tdc_limits::check_max_rate(max_rate_kevts);
}

// -1 for min_overlap and 0 for min_clearance are the unset values left by the class initialisers.
// Only the limit that this implementation's analysis uses is demanded.
void TdcCalibCmd::require_limit(bool liberal) {
    if (liberal && min_overlap == -1)
        throw std::string(
            "You must define the minimum overlap between Fast-Carry Samplers ('-v' option)");
    if (!liberal && min_clearance == 0)
        throw std::string(
            "You must define the minimum clearance between stages ('-i' option) in the "
            "conservative implementation of the TDC");
}

// Runs after tdc_limits::channel_flags has made en_channels one flag per channel, so every channel
// gets an explicit enable and the calibration-pulse setting.
void TdcCalibCmd::configure_channels() {
    const size_t k = en_channels.size();
    for (size_t c = 0; c < k; ++c) {
        tdc->channel_enable(static_cast<uint16_t>(c), en_channels[c] != 0);
        tdc->channel_calib_pulse(static_cast<uint16_t>(c), calib_pulse);
    }
}

void TdcCalibCmd::show_calib_info() {
    const velk_specs_t& specs = board_in_use->specs();
    const bool liberal = specs.tdc_liberal != 0;
    LOG(INFO) << "Starting TDC calibration. Calibration parameters:";
    LOG(INFO) << "  - Number of channels  : " << static_cast<int>(specs.tdc_channels);
    // Indexes en_channels by the spec's channel count, which matches its size after channel_flags.
    for (size_t c = 0; c < specs.tdc_channels; ++c)
        LOG(INFO) << "    - CH[" << c << "]: " << (en_channels[c] != 0 ? "Enabled" : "Disabled");
    LOG(INFO) << "  - Frequency range     : " << freq_range[0] << " to " << freq_range[1] << " MHz";
    LOG(INFO) << "  - Frequency steps     : " << freq_steps << " MHz";
    LOG(INFO) << "  - Number of events    : " << events;
    if (liberal)
        LOG(INFO) << "  - Minimum FCS overlap : " << min_overlap << " ps";
    else
        LOG(INFO) << "  - Minimum clearance   : " << min_clearance << " delay line stages";
    LOG(INFO) << "";
    LOG(INFO) << "####################################################";
    LOG(INFO) << (liberal ? "########   TDC LIBERAL IMPLEMENTATION    ###########"
                          : "######## TDC CONSERVATIVE IMPLEMENTATION ###########");
    LOG(INFO) << "####################################################";
}

void TdcCalibCmd::abort_if_capabilities_not_met() {
    // Returns at once on a firmware with a TDC; otherwise it logs the firmware description and
    // throws.
    if (board_in_use->specs().has_tdc) return;
    LOG(FATAL) << "The VELK Firmware running on the FPGA does not implement TDC capability! "
                  "Please, upgrade the Firmware";
    LOG(FATAL) << board_in_use->get_firmware_description();
    throw std::string("Aborting...");
}

void TdcCalibCmd::prepare_tdc() {
    tdc->set_file_names(raw_dump_file, "tdc_calib_tmp", calib_outfile, "tdc_calib_bins");
    tdc->set_acquisition_params(events, msecs, events_progress, packet_size, frames_between_checks,
                                max_rate_kevts, min_pwidth, min_overlap, min_clearance);
    tdc->en_coarse_rst(coarse_rst);
    // The channel flags are copied into the TDC's own member, alongside the file stems and
    // acquisition limits stored above.
    tdc->channel_enabled = en_channels;
}

bool TdcCalibCmd::scan(bool liberal, double& frequency) {
    VelkPLL pll(*board_in_use);
    // The PLL is set up from the measured reference clock, averaged over ref_clock_averages reads,
    // and set_osc_freq_mhz derives each step's settings from it.
    pll.initialize(0, clk_mon, tdc->get_pll_ref_clk_frequency(tdc_limits::ref_clock_averages));
    // At most this many steps; the sums of the loop below may round one away.
    const double span = std::floor((freq_range[1] - freq_range[0]) / freq_steps) + 1;
    const auto steps = static_cast<uint64_t>(std::clamp(span, 0.0, 1e15));
    velk::Progress progress("TDC calibration", steps, "steps", velk::Progress::Elsewhere::nothing);
    uint64_t done = 0;
    bool ok = false;
    // The loop stops after the first passing step, so frequency is left holding that step's real
    // frequency. With no pass, it holds the last step tried.
    for (double nominal = freq_range[0]; !ok && nominal <= freq_range[1]; nominal += freq_steps) {
        LOG(INFO) << "";
        // The real frequency can differ from the nominal one, and every later call of the step
        // receives the real one.
        frequency = pll.set_osc_freq_mhz(nominal);
        // No M/N exists for this reference: a step at 0 MHz would measure nothing.
        if (frequency == 0) throw std::string("Aborting...");
        // Each step starts from empty histograms, so its analysis sees only its own acquisition.
        tdc->clear_histograms();
        tdc->do_acq_step(frequency);
        // An interrupted step measured too little to judge; the scan ends without a file.
        if (!tdc->interruption.empty()) break;
        record_step_counts(run_record, tdc->last_step);
        LOG(INFO) << "Acquisition finished, analysing histogram...";
        if (save_histo) tdc->gen_bin_widths_file(frequency);
        ok = liberal ? tdc->bin_analysis_liberal(frequency)
                     : tdc->bin_analysis_conservative(frequency, max_bin, max_std);
        // Counted only for steps that finished their analysis.
        progress.update(++done);
        run_record.count("steps", done);
    }
    // Turned off once the loop ends, whether by a pass, the end of the range or an interruption.
    pll.enable(0);
    return ok;
}

void TdcCalibCmd::report_failure(bool liberal) {
    LOG(ERROR) << "Unable to calibrate TDC channel(s). Possible reasons:";
    LOG(ERROR) << " - Maximum frequency too low (current: " << freq_range[1] << " MHz).";
    if (liberal)
        LOG(ERROR) << " - Minimum FCS orverlap too high (current: " << min_overlap << " ps).";
    else
        LOG(ERROR) << " - Minimum delay line taps clearance too high (current: " << min_clearance
                   << " stages).";
}

void TdcCalibCmd::execute_command() {
    board_in_use = get_board();
    board_in_use->discover();
    // Refused before the TDC is reset or a switch is written: a firmware without a TDC has
    // nothing to configure, and a missing limit is the user's to give first.
    abort_if_capabilities_not_met();
    const bool liberal = board_in_use->specs().tdc_liberal != 0;
    require_limit(liberal);
    // From here on, en_channels holds exactly one flag per channel; configure_channels and
    // show_calib_info rely on that.
    en_channels = tdc_limits::channel_flags(en_channels, board_in_use->specs().tdc_channels);
    tdc = std::make_unique<VelkTDC>(*board_in_use);
    configure_channels();
    show_calib_info();
    tdc->allocate_tables();
    prepare_tdc();
    // Histogram mode is set with the coincidence master role off and the FTDI clock on, and the
    // DAQ is stopped before the first step.
    tdc->mode = VelkTDC::MODE_HISTOGRAM;
    tdc->en_crt_master(false);
    board_in_use->enable_ftdi_clk(true);
    board_in_use->stop_acquisition();
    // The StopSignals object lives until the function returns, covering the scan.
    // StopSignals::received becomes the TDC's stop check, so a signal ends the current step and
    // fills tdc->interruption.
    StopSignals signals;
    tdc->stop_request = StopSignals::received;
    double frequency = 0;
    const bool ok = scan(liberal, frequency);
    board_in_use->enable_ftdi_clk(false);
    // Checked first: an interrupted scan leaves ok false, but it is reported as an interruption
    // rather than as a failed calibration.
    if (!tdc->interruption.empty()) {
        LOG(WARNING) << "TDC calibration interrupted by " << tdc->interruption
                     << ": no calibration file written";
    } else if (ok) {
        // The ranges are set from the real frequency of the passing step before the file is
        // generated.
        tdc->update_ranges(frequency);
        tdc->gen_calibration_file();
    } else {
        report_failure(liberal);
    }
    // The TDC is released before the command returns.
    tdc.reset();
}
