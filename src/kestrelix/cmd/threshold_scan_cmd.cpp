/*
 * Calibrates the time, trigger and cluster discriminators from duty-cycle measurements.
 * validateOptions() checks the analysis window, the coarse starts and steps, and the channel
 * pairs. In scan(), vth_coarse_scan() picks the time and trigger coarse values by duty-cycle
 * error. vth_sweep() then records every enabled channel's time and trigger curves and the cluster
 * curve into result, each with its transition. Every measurement passes through duty_cycle_at(),
 * which writes the register, measures, advances the shared progress and throws Interrupted on a
 * stop signal. execute_command() prints and writes results only after a complete scan.
 */
#include "kestrelix/cmd/threshold_scan_cmd.h"

#include <easylogging++.h>

#include <cmath>
#include <cstdio>

#include "kestrelix/cmd/config_options.h"
#include "velk/daq/output_file.h"
#include "velk/frame/stop_signals.h"
#include "velk/util/writable_path.h"

namespace po = boost::program_options;
namespace tc = threshold_curves;

namespace {

constexpr double max_dutywindow_us = 167772.15;  // 2^24 cycles of 10 ns
// trigger_sel sources of the duty-cycle meter.
constexpr uint8_t time_source = 3;
constexpr uint8_t trigger_source = 2;
constexpr uint8_t cluster_source = 0;

// Also bounds clearance and the steps; the upper limit is tc::max_fine, which the message quotes
// as 63.
void check_coarse(const char* name, int64_t value, int64_t lowest) {
    if (value < lowest || value > tc::max_fine)
        throw std::string("--") + name + " must be in the range between " + std::to_string(lowest) +
            " and 63.";
}

}  // namespace

po::options_description KestrelixThresholdScanCmd::options() {
    po::options_description desc("Threshold scan test", command_line_length,
                                 min_description_length);
    // clang-format off
    desc.add_options()
        ("results,r", po::value<std::string>(&results)->default_value(""),
         "Specify the results file name. MANDATORY.")
        ("dutywindow,w", po::value<double>(&dutywindow)->default_value(10000),
         "Select the duty cycle analysis window (in us). The maximum number MUST not exceed "
         "2^24/100 ~ 166.000.")
        ("min_thcoarse,T", po::value<int64_t>(&min_thcoarse)->default_value(63),
         "Select the first timing coarse threshold to scan (0 < IbITthCoarse < 63).")
        ("step_thcoarse,s", po::value<int64_t>(&step_thcoarse)->default_value(1),
         "Select timing coarse threshold step width.")
        ("min_thtrgcoarse,R", po::value<int64_t>(&min_thtrgcoarse)->default_value(63),
         "Select the first timing coarse threshold to scan (0 < IbTRGthCoarse < 63).")
        ("step_thtrgcoarse,S", po::value<int64_t>(&step_thtrgcoarse)->default_value(1),
         "Select trigger coarse threshold step width.")
        ("clearance,c", po::value<int64_t>(&clearance)->default_value(4),
         "Time discriminator clearance (in LSBs) wrt IthCh[ch] which produces the "
         "discriminator transition from 0 to 1")
        ("ch_enable,e", po::value<std::vector<int64_t>>(&ch_enable)->multitoken(),
         "Channel enable for this test (0-1). Format: <ch> <value> [ <ch> <value> , ... ]");
    // clang-format on
    return desc;
}

void KestrelixThresholdScanCmd::validateOptions(po::variables_map&) {
    if (results.empty()) throw std::string("You must specify the results file name (-r option)");
    // Written this way round, NaN fails too.
    if (!(dutywindow >= 1 && dutywindow <= max_dutywindow_us))
        throw std::string("Duty cycle window must be within the interval {1-167772.15} us.");
    // The steps need a lowest value of 1, not 0, as the comment below explains.
    check_coarse("min_thcoarse", min_thcoarse, 0);
    check_coarse("min_thtrgcoarse", min_thtrgcoarse, 0);
    check_coarse("clearance", clearance, 0);
    // A step of 0 would measure the same coarse value for ever, and one past 63 wraps the
    // 16-bit loop back into the range.
    check_coarse("step_thcoarse", step_thcoarse, 1);
    check_coarse("step_thtrgcoarse", step_thtrgcoarse, 1);
    check_channel_pairs("ch_enable", ch_enable, 1);
    // Channels start enabled, and each <ch> <value> pair switches one: "-e 3 0 5 1" leaves every
    // channel on except 3. A later pair for the same channel overrides an earlier one.
    result.channel_on.fill(true);
    for (size_t i = 0; i < ch_enable.size(); i += 2)
        result.channel_on[static_cast<size_t>(ch_enable[i])] = ch_enable[i + 1] != 0;
    enabled_count = 0;
    // Counted from the mask, so it is the number of distinct enabled channels, which
    // vth_coarse_scan divides by.
    for (bool on : result.channel_on) enabled_count += on ? 1 : 0;
    if (enabled_count == 0) throw std::string("Enable ONE chanel at least!");
    if (!velk::writable_path(results))
        throw "Unable to open output file '" + results + "' for writing!";
    run_record.keep_beside(results);
}

void KestrelixThresholdScanCmd::init_kstx_board() {
    kstx_board = std::make_unique<KestrelixBoard>(get_board());
    kstx_board->enable_ftdi_clk(true);
    VelkParams& params = kstx_board->get_params();
    params.read_from_spi();
    run_record.asic_configuration(params);
    LOG(INFO) << "List of the enabled channels for the test:";
    for (int ch = 0; ch < tc::channels; ++ch) {
        char line[32];
        std::snprintf(line, sizeof line, "  - CH[%2d] = %s", ch,
                      result.channel_on[ch] ? "ON " : "OFF");
        LOG(INFO) << line;
        // Unlike photon_count, every channel's !OE is staged to 1 here, and time and energy
        // outputs are staged off.
        params.set_value(KestrelixBoard::channel_param("!OE", ch), 1);
        params.set_value(KestrelixBoard::channel_param("TimeOutEn", ch), 0);
        params.set_value(KestrelixBoard::channel_param("EnergyOutEn", ch), 0);
    }
    LOG(INFO) << "";
    // Logs the window that was actually configured, computed back from the sample count the board
    // returned, next to the one requested.
    result.n_samples = kstx_board->set_duty_cycle_window_us(dutywindow);
    LOG(INFO) << "Capture Window = " << dutywindow << " us (configured: "
              << static_cast<double>(result.n_samples) / KestrelixBoard::duty_cycle_clock_per_us
              << " us)";
    LOG(INFO) << "";
    for (tc::Curve& curve : result.curves) curve.fill(0);
}

double KestrelixThresholdScanCmd::duty_cycle_at(const std::string& param, uint16_t value) {
    // Checked before the register write, so an interrupted scan stops without starting another
    // window; execute_command catches Interrupted.
    if (!StopSignals::received().empty()) throw Interrupted{};
    VelkParams& params = kstx_board->get_params();
    params.set_value(param, value);
    params.dump_to_spi();
    const double duty_cycle = kstx_board->measure_duty_cycle();
    progress->update(++measurements);
    // Counted as it goes (a measurement takes a window), so an interrupted scan's record holds it.
    run_record.count("measurements", measurements);
    return duty_cycle;
}

// For each coarse value from `first` up to tc::max_fine in `step` increments, each enabled channel
// is measured at fine 0, ideally a duty cycle of 0, and at fine max_fine, ideally 1. The two
// deviations are summed and averaged over the channels. E.g. 0.1 and 0.8 give 0.1 + 0.2 = 0.3 for
// that channel.
unsigned KestrelixThresholdScanCmd::vth_coarse_scan(const std::string& coarse,
                                                    const std::string& fine, uint16_t source,
                                                    uint16_t first, uint16_t step) {
    LOG(INFO) << coarse << " coarse register VTH scan...";
    LOG(INFO) << "  - IbITthCoarse(min): " << first;
    LOG(INFO) << "  - IbITthCoarse(max): 63";
    VelkParams& params = kstx_board->get_params();
    kstx_board->trigger_sel(true, source);
    for (int ch = 0; ch < tc::channels; ++ch)
        params.set_value(KestrelixBoard::channel_param(fine, ch), 0);
    // Starting at 100, above any possible average (at most 2), makes the first tried value chosen;
    // ties keep the earlier value, and an error of exactly 0 ends the search.
    double best = 100;
    double error = 0;
    unsigned chosen = first;
    unsigned tried = 0;
    for (unsigned v = first; v <= tc::max_fine; v += step) {
        ++tried;
        error = 0;
        params.set_value(coarse, static_cast<uint16_t>(v));
        for (int ch = 0; ch < tc::channels; ++ch) {
            if (!result.channel_on[ch]) continue;
            const std::string name = KestrelixBoard::channel_param(fine, ch);
            error += duty_cycle_at(name, 0);
            error += 1 - duty_cycle_at(name, tc::max_fine);
            // Each channel's fine register is put back to 0 before the next channel, so only one
            // channel's fine threshold is raised at a time.
            params.set_value(name, 0);
        }
        error /= enabled_count;
        LOG(DEBUG) << "VTH = " << v << ", Duty Cycle Error = " << error;
        if (error < best) {
            best = error;
            chosen = v;
            if (error == 0) break;
        }
    }
    // Looks only at the last coarse value tried: an average of exactly 1 is, for instance, a duty
    // cycle of 0 at both fine ends on every channel.
    if (error == 1)
        throw std::string("VTH Coarse not measured. Check SMA connection (U13 <-> U7).");
    LOG(INFO) << "  - The optimal VTH Coarse is " << chosen;
    LOG(INFO) << "";
    return chosen;
}

uint16_t KestrelixThresholdScanCmd::vth_sweep(const std::string& param, tc::Curve& curve) {
    LOG(INFO) << param << " register VTH scan...";
    // Measures fine values 0 up to tc::points - 1, then zeroes the register so later sweeps start
    // from it at 0.
    for (int v = 0; v < tc::points; ++v) curve[v] = duty_cycle_at(param, static_cast<uint16_t>(v));
    kstx_board->get_params().set_value(param, 0);
    return tc::transition(curve);
}

unsigned KestrelixThresholdScanCmd::coarse_values(unsigned first, unsigned step) {
    // Counts first, first + step, and so on up to top: with top 63, first 50 and step 4, that is
    // 50, 54, 58 and 62, giving (63 - 50) / 4 + 1 = 4.
    const auto top = static_cast<unsigned>(tc::max_fine);
    return first > top ? 0 : (top - first) / step + 1;
}

void KestrelixThresholdScanCmd::scan() {
    // Each coarse value costs two measurements per channel; each sweep one per fine value.
    const uint64_t searches =
        2u * enabled_count *
        (coarse_values(static_cast<unsigned>(min_thcoarse), static_cast<unsigned>(step_thcoarse)) +
         coarse_values(static_cast<unsigned>(min_thtrgcoarse),
                       static_cast<unsigned>(step_thtrgcoarse)));
    // Two fine sweeps per enabled channel plus the single cluster sweep: 16 channels give 33 x
    // tc::points measurements.
    const uint64_t sweeps = (2u * enabled_count + 1) * static_cast<unsigned>(tc::points);
    progress = std::make_unique<velk::Progress>("Threshold scan", searches + sweeps, "measurements",
                                                velk::Progress::Elsewhere::nothing);
    VelkParams& params = kstx_board->get_params();
    // ICTth is held at 0 through the coarse searches and channel sweeps and only swept at the end.
    params.set_value("ICTth", 0);
    result.time_coarse = static_cast<uint16_t>(
        vth_coarse_scan("IbITthCoarse", "IthCh", time_source, static_cast<uint16_t>(min_thcoarse),
                        static_cast<uint16_t>(step_thcoarse)));
    result.trigger_coarse = static_cast<uint16_t>(vth_coarse_scan(
        "IbTRGthCoarse", "ITRGthCh", trigger_source, static_cast<uint16_t>(min_thtrgcoarse),
        static_cast<uint16_t>(step_thtrgcoarse)));
    for (int ch = 0; ch < tc::channels; ++ch) {
        params.set_value(KestrelixBoard::channel_param("IthCh", ch), 0);
        params.set_value(KestrelixBoard::channel_param("ITRGthCh", ch), 0);
    }
    for (int ch = 0; ch < tc::channels; ++ch) {
        tc::Curve& time_curve = result.curves[ch];
        tc::Curve& trigger_curve = result.curves[tc::trigger_first + ch];
        // Disabled channels get the tc::disabled marker rather than the zeros init_kstx_board
        // wrote, so the output tells them apart from measured channels.
        if (!result.channel_on[ch]) {
            time_curve.fill(tc::disabled);
            trigger_curve.fill(tc::disabled);
            continue;
        }
        // The time sweep runs with the chosen time coarse value and the trigger coarse at 0; the
        // trigger sweep below reverses this and switches the meter's source.
        params.set_value("IbITthCoarse", result.time_coarse);
        params.set_value("IbTRGthCoarse", 0);
        kstx_board->trigger_sel(true, time_source);
        result.time_transitions[ch] =
            vth_sweep(KestrelixBoard::channel_param("IthCh", ch), time_curve);
        params.set_value("IbITthCoarse", 0);
        params.set_value("IbTRGthCoarse", result.trigger_coarse);
        kstx_board->trigger_sel(true, trigger_source);
        result.trigger_transitions[ch] =
            vth_sweep(KestrelixBoard::channel_param("ITRGthCh", ch), trigger_curve);
    }
    // The cluster sweep runs with both coarse values at 0.
    kstx_board->trigger_sel(true, cluster_source);
    params.set_value("IbITthCoarse", 0);
    params.set_value("IbTRGthCoarse", 0);
    result.cluster_transition = vth_sweep("ICTth", result.curves[tc::cluster]);
    progress->finish(measurements);
}

void KestrelixThresholdScanCmd::execute_command() {
    StopSignals signals;
    init_kstx_board();
    // Timed from after board setup, so the logged duration covers the scan and result output only.
    const auto start = std::chrono::steady_clock::now();
    try {
        scan();
    } catch (const Interrupted&) {
        LOG(WARNING) << "Threshold scan interrupted by " << StopSignals::received()
                     << ": no results file written";
        // An interrupted scan writes nothing, since result would hold only partly measured curves.
        kstx_board.reset();
        return;
    }
    print_results();
    write_results_file();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    char seconds[32];
    // Truncated to one decimal rather than rounded: 12.39 s is logged as "12.3".
    std::snprintf(seconds, sizeof seconds, "%.1f", std::floor(elapsed.count() * 10) / 10);
    LOG(INFO) << "Digital test ended after " << seconds << " seconds.";
    kstx_board.reset();
}
