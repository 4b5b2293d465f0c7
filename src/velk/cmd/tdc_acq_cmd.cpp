/*
 * Runs tdc_acq on one of two paths. The offline path converts a raw file with a TDC that has no
 * board. The acquisition path discovers the board, checks its TDC capability, loads and
 * cross-checks the calibration, configures channels and filters, sets up the PLL and runs one
 * acquisition step. validateOptions fills and checks the fields first, and execute_command wraps
 * run so that release always follows. In a coincidence pair, the master keeps its clock monitor on
 * until the user presses ENTER. The slave takes its reference from that monitor and checks it.
 */
#include "velk/cmd/tdc_acq_cmd.h"

#include <easylogging++.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "velk/cmd/acquisition_limits.h"
#include "velk/cmd/tdc_limits.h"
#include "velk/cmd/tdc_step_record.h"
#include "velk/core/velk_board.h"
#include "velk/frame/stop_signals.h"
#include "velk/tdc/velk_pll.h"

namespace po = boost::program_options;

namespace {

// A coincidence master waits this many empty reads of 100 ms for its slave's first data.
constexpr uint32_t master_reader_timeout = 1000;
// CLK_MON carries the sampling clock divided by this.
constexpr double clk_mon_divider = 4;
// The reference clock register counts whole MHz.
constexpr double clk_mon_tolerance_mhz = 1;
// Where --calib_skip writes the raw events when no output is named.
constexpr const char* default_raw_output = "tdc_raw.txt";

// Builds a flag option that is false when absent and true when given. zero_tokens keeps it from
// consuming the next argument.
po::typed_value<bool>* switch_value(bool* target) {
    return po::value<bool>(target)->default_value(false)->implicit_value(true)->zero_tokens();
}

}  // namespace

// events, msecs, frames_between_checks, packet_size and progress_s have no default here, so they
// keep their member initialisers unless given.
po::options_description TdcAcqCmd::options() {
    po::options_description desc("Multi read options", command_line_length, min_description_length);
    // clang-format off
    desc.add_options()
        ("events,e", po::value<uint64_t>(&events), "Events to acquire from FPGA")
        ("msecs,m", po::value<uint64_t>(&msecs), "Milliseconds to acquire from FPGA")
        ("calib_file,i", po::value<std::string>(&calib_file),
         "Calibration data file. MANDATORY to obtain time information in picoseconds")
        ("output_file,o", po::value<std::string>(&output_file),
         "Calibration data output file. If you want to output to stdout use '-'")
        ("input_file,I", po::value<std::string>(&input_file),
         "Uncalibrated data input file. Mandatory in --calibrate_only mode")
        ("calib_only", switch_value(&calib_only),
         "Do NOT acquire data. Converts an input raw file to a calibrated output file.")
        ("calib_skip", switch_value(&calib_skip),
         "Skips TDC data raw file to a calibrated output file conversion.")
        ("injection_pulse,P", switch_value(&injection_pulse),
         "Injects an external calibration pulse ('TDC_CALIB_PULSE' port) to TDC channels. FOR "
         "DEBUGGING PURPOSES ONLY")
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
        ("clk_mon,k", switch_value(&clk_mon),
         "To enable clock monitor FPGA output (CLK_MON = CLK_FCS/4) and thus synchronize "
         "external devices")
        ("coarse_rst_cmd,R", switch_value(&coarse_rst_cmd),
         "Resets the coarse counter (TDC_COARSE_RST) by sending an internal command.")
        ("coincidence,c", switch_value(&coincidence),
         "Enable this option to perform Coincidence Resolving Time (CRT) measurements with 2 "
         "VELK-TDC boards.")
        ("master,A", switch_value(&master),
         "Sets the current VELK-TDC board as MASTER for CRT measurements.")
        ("trg_filt,T", switch_value(&trg_filt), "To enable event filtering by Trigger level")
        ("crt_filt,Z", switch_value(&crt_filt),
         "To enable event filtering by coincidence trigger (CRT)")
        ("progress_s,s", po::value<uint64_t>(&progress_s),
         "Show progress every N seconds. 0 to disable")
        ("diganostic,d", switch_value(&diganostic),
         "Performs a diagnostic test to isolate acquisition problems.")
        ("truncate,u", po::value<uint64_t>(&truncate), "Truncate output files after N bytes");
    // clang-format on
    return desc;
}

void TdcAcqCmd::validateOptions(po::variables_map& vm) {
    if (calib_file.empty()) throw std::string("Calibration file MUST be specified ('-i' option).");
    // The conversion needs only the calibration, input and output names and the pulse-width value,
    // so the acquisition checks below are skipped.
    if (calib_only) {
        if (output_file.empty())
            throw std::string("Output file name MUST be specified ('-o' option).");
        if (input_file.empty())
            throw std::string(
                "Input file (uncalibrated) MUST be specified in --calibrate_only mode ('-I' "
                "option).");
        tdc_limits::check_min_pwidth_value(min_pwidth);
        run_record.keep_beside(output_file);
        return;
    }
    // Either bound is enough on its own; leaving both at 0 gives no stop condition.
    if (events == 0 && msecs == 0)
        throw std::string(
            "Please specify how many events (-e) to acquire or during how many milliseconds "
            "(-m)");
    if (progress_s == 1)
        LOG(DEBUG) << "Calculating progress report to be show every " << progress_s << " seconds";
    // Only an explicit 0 reaches this message, which comes before the 1 to 255 range check.
    if (frames_between_checks == 0)
        throw std::string("You must define how many frames are there between checkpoints");
    acquisition_limits::check_frames_between_checks(frames_between_checks);
    acquisition_limits::check_packet_size(packet_size);
    // Without -o, only raw mode (--calib_skip) may go on, and it then writes to tdc_raw.txt.
    if (output_file.empty()) {
        if (!calib_skip) throw std::string("Output file name MUST be specified ('-o' option).");
        output_file = default_raw_output;
        LOG(WARNING) << "Output file not specified. TDC raw data file using default file name ("
                     << output_file << ").";
    }
    // en_channels has no bound member, so it is copied from the map only when given. Otherwise it
    // stays empty and is later passed to channel_flags as it is.
    if (vm.count("en_channels")) en_channels = vm["en_channels"].as<std::vector<int16_t>>();
    tdc_limits::check_max_rate(max_rate_kevts);
    tdc_limits::check_min_pwidth_value(min_pwidth);
    run_record.keep_beside(output_file);
}

void TdcAcqCmd::execute_command() {
    // The StopSignals object stays alive through both run and release, around every later use of
    // StopSignals::received.
    StopSignals signals;
    try {
        run();
    } catch (...) {
        try {
            release();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    release();
}

// The TDC is destroyed before the clock goes off. board_in_use is set only on the acquisition
// path, so a conversion never touches a board here.
void TdcAcqCmd::release() {
    tdc.reset();
    if (board_in_use != nullptr) board_in_use->enable_ftdi_clk(false);
}

void TdcAcqCmd::run() {
    // A mistyped calibration file name must not cost the board its state: checked before the
    // TDC is reset.
    if (!std::ifstream(calib_file).is_open()) {
        LOG(FATAL) << "Unable to load calibration file (" << calib_file << ").";
        throw std::string("Aborting...");
    }
    if (calib_only) {
        // A default-constructed VelkTDC has no board, and the offline path never opens one.
        tdc = std::make_unique<VelkTDC>();
    } else {
        board_in_use = get_board();
        // discover runs before specs() is read for the TDC capability and the channel count.
        board_in_use->discover();
        require_tdc_capability();
        // The user's list and the board's channel count go through tdc_limits::channel_flags, and
        // the result is the list that tdc_config_fw walks.
        en_channels = tdc_limits::channel_flags(en_channels, board_in_use->specs().tdc_channels);
        tdc = std::make_unique<VelkTDC>(*board_in_use);
    }
    // Set before the calibration is loaded, so every later TDC call on either path can poll the
    // stop signal.
    tdc->stop_request = StopSignals::received;
    load_calib_and_mismatch_check();
    run_record.calibration_file(calib_file);
    // The width is checked against the file's frequency before any switch is set.
    if (!validate_min_pwidth_value(tdc->pll_frequency, min_pwidth))
        throw std::string("Aborting...");
    tdc_config_fw();
    tdc->set_file_names(raw_dump_file, output_file, calib_file, "");
    tdc->mode = calib_skip ? VelkTDC::MODE_RAW : VelkTDC::MODE_CALIBRATED;
    // The default of 0 leaves the sink's size limit as it is.
    if (truncate != 0) tdc->sink.set_max_file_size(truncate);
    if (calib_only) {
        // A conversion that could not read or write its files must not end as a success.
        if (!tdc->convert_file(input_file, output_file)) throw std::string("Aborting...");
        return;
    }
    // The FTDI clock is switched on only on this path, which is why release switches it off.
    board_in_use->enable_ftdi_clk(true);
    board_in_use->stop_acquisition();
    // Base register 12, both references 60 MHz, N limit 10 MHz, internal switch: its defaults.
    VelkPLL pll(*board_in_use);
    // With --diganostic, the diagnostic replaces the acquisition and no events are acquired.
    if (diganostic) {
        perform_diagnostic(&pll);
        return;
    }
    acquire(pll);
}

void TdcAcqCmd::require_tdc_capability() {
    if (board_in_use->specs().has_tdc) return;
    LOG(FATAL) << "The VELK Firmware running on the FPGA does not implement TDC capability! "
                  "Please, upgrade the Firmware";
    LOG(FATAL) << board_in_use->get_firmware_description();
    throw std::string("Aborting...");
}

void TdcAcqCmd::load_calib_and_mismatch_check() {
    // Each failing check becomes the generic Aborting... exception. The firmware cross-check is
    // skipped offline, where there is no board.
    if (!tdc->load_calibration_file(calib_file)) throw std::string("Aborting...");
    if (calib_only) return;
    if (!tdc->crosscheck_fpga_configuration()) throw std::string("Aborting...");
}

void TdcAcqCmd::tdc_config_fw() {
    if (calib_only) return;
    tdc->channel_enabled = en_channels;
    // Milliseconds, held below the wrap of 64 bits.
    const uint64_t progress_ms = std::min<uint64_t>(progress_s, UINT64_MAX / 1000) * 1000;
    tdc->set_acquisition_params(events, msecs, progress_ms, packet_size, frames_between_checks,
                                max_rate_kevts, min_pwidth, 0, 0);
    // Only a master gets the longer timeout and the wait for the slave's first data; other boards
    // keep the TDC's own reader settings.
    if (master) {
        tdc->reader_timeout = master_reader_timeout;
        tdc->reader_crt_wait = true;
    }
    // Each index is narrowed to uint16_t and enabled when its flag is non-zero, and every channel
    // gets the same calibration-pulse setting.
    for (size_t i = 0; i < en_channels.size(); ++i) {
        const auto ch = static_cast<uint16_t>(i);
        tdc->channel_enable(ch, en_channels[i] != 0);
        tdc->channel_calib_pulse(ch, injection_pulse);
    }
    tdc->en_trg_filt(trg_filt);
    tdc->en_crt_filt(crt_filt);
    tdc->en_crt_master(master);
    LOG(INFO) << "Starting TDC acquisition. Parameters:";
    for (size_t i = 0; i < en_channels.size(); ++i)
        LOG(INFO) << "    - CH[" << i << "]: " << (en_channels[i] != 0 ? "Enabled" : "Disabled");
    LOG(INFO) << "";
}

bool TdcAcqCmd::validate_min_pwidth_value(double frequency, double min_pwidth_ns) {
    return tdc_limits::min_pwidth_fits(min_pwidth_ns, frequency);
}

void TdcAcqCmd::tdc_pll_config(VelkPLL* pll) {
    const double ref = tdc->get_pll_ref_clk_frequency(tdc_limits::ref_clock_averages);
    // A master keeps switch 0 and always turns the monitor on for its slave. A slave selects
    // switch 1. A standalone board keeps switch 0 and the user's --clk_mon choice.
    uint8_t clock_switch = 0;
    bool monitor = clk_mon;
    if (master) {
        monitor = true;
    } else if (coincidence) {
        clock_switch = 1;
    }
    // The coarse-counter reset is enabled on both boards of a coincidence pair and disabled
    // otherwise.
    tdc->en_coarse_rst(coincidence);
    if (coincidence) LOG(INFO) << "TDC CRT Mode: Yes " << (master ? "(Master)" : "(Slave)");
    // A slave's reference is the master's CLK_MON, its sampling clock / 4: at the calibrated
    // frequency the slave then runs exactly at the master's. A fixed 60 MHz would set another
    // M/N than the one that reproduces the master's clock.
    if (is_slave()) pll->ext_ref_freq_mhz = tdc->pll_frequency / clk_mon_divider;
    pll->initialize(clock_switch, monitor, ref);
    if (is_slave()) check_master_clock();
}

void TdcAcqCmd::check_master_clock() {
    const double expected = tdc->pll_frequency / clk_mon_divider;
    const double measured = tdc->get_pll_ref_clk_frequency(tdc_limits::ref_clock_averages);
    LOG(INFO) << "Master clock (CLK_MON) measured: " << measured << " MHz, expected " << expected
              << " MHz";
    // Example: with 60 MHz expected, a measured 61.5 MHz differs by 1.5 and warns, while 60.8 MHz
    // passes. Either way the acquisition goes on.
    if (std::fabs(measured - expected) > clk_mon_tolerance_mhz)
        LOG(WARNING) << "The master board does not run at " << tdc->pll_frequency
                     << " MHz, the frequency of this board's calibration: calibrate both boards "
                        "at the same frequency";
}

void TdcAcqCmd::acquire(VelkPLL& pll) {
    tdc_pll_config(&pll);
    // No M/N exists for this reference: the TDC would not count at the calibrated frequency.
    if (pll.set_osc_freq_mhz(tdc->pll_frequency) == 0) throw std::string("Aborting...");
    // Runs a single step at the calibration's frequency, and its counts go to the run record.
    // interruption names what stopped the step and stays empty when the step ran to its end.
    tdc->do_acq_step(tdc->pll_frequency);
    record_step_counts(run_record, tdc->last_step);
    if (tdc->interruption.empty())
        LOG(INFO) << "Acquisition finished!";
    else
        LOG(WARNING) << "TDC acquisition interrupted by " << tdc->interruption
                     << ": the output holds the events read until then";
    // Only a slave restores its PLL, whereas a master keeps its clock running through the ENTER
    // prompt below.
    if (is_slave()) pll.restore();
    // A master stopped by Ctrl+C is left by its user: no prompt keeps its clock on.
    if (tdc->interruption.empty()) wait_for_exit();
    // The PLL is disabled and the master role dropped after every acquisition that returns here,
    // whether or not it was interrupted.
    pll.enable(0);
    tdc->en_crt_master(false);
}

void TdcAcqCmd::wait_for_exit() {
    if (!master) return;
    LOG(INFO) << "";
    LOG(INFO) << "Press [ENTER] to exit...";
    // The result is ignored, so a stop at the prompt still leads to the PLL being turned off.
    wait_for_user();
    LOG(INFO) << "Master board PLL OFF...";
}

bool TdcAcqCmd::wait_for_user() {
    // A closed standard input counts as ENTER, so only a stop signal makes the wait return false.
    switch (velk::wait_for_enter(StopSignals::received)) {
        case velk::EnterWait::pressed:
            return true;
        case velk::EnterWait::end_of_input:
            LOG(DEBUG) << "Standard input closed: taken as [ENTER]";
            return true;
        case velk::EnterWait::stopped:
            break;
    }
    LOG(WARNING) << "Interrupted by " << StopSignals::received();
    return false;
}
