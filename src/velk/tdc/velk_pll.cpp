/*
 * Drives the TDC's PLL through a VelkBoard: its configuration registers at base_reg and base_reg +
 * 1, the control register at base_reg + 2, the status register at status_reg, and fast commands. A
 * frequency is set by choosing the M and N counter divisions for the reference clock, programming
 * each counter's four parameters with set_config and writeparam, and ending with reconfig.
 * initialize enables the PLL, switches to the wanted reference clock and throws if the PLL is not
 * locked on it. restore switches back to the internal clock and only warns.
 */
#include "velk/tdc/velk_pll.h"

#include <easylogging++.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "velk/core/velk_board.h"
#include "velk/util/sleep.h"

namespace {

// Bits of the control register (base_reg + 2).
constexpr uint8_t clock_switch_bit = 0;
constexpr uint8_t enable_bit = 1;
constexpr uint8_t clock_monitor_bit = 2;
// Bits of the status register.
constexpr uint8_t internal_bad_bit = 0;
constexpr uint8_t external_bad_bit = 1;
constexpr uint8_t locked_bit = 2;
constexpr uint8_t active_clock_bit = 3;

// switch_clock waits the switch pause after each of its two set_clkswitch calls and then the
// settle pause, so each try takes about 120 ms before the status is read.
constexpr unsigned clock_switch_pause_ms = 10;
constexpr unsigned clock_settle_pause_ms = 100;

// The counters take their high and low counts as 9-bit values: no division beyond this.
constexpr unsigned max_divide = 2 * 0x1FF;

const char* on_off(bool on) { return on ? "Enabling" : "Disabling"; }
const char* switch_name(bool external) { return external ? "EXT_CLK (1)" : "INT_CLK (0)"; }

}  // namespace

// Only a pointer to the board is kept, so the board must outlive this object.
VelkPLL::VelkPLL(VelkBoard& board) : board(&board) {}

const char* VelkPLL::clock_name(bool external) { return external ? "External" : "Internal"; }

// set_counter sends this after each set_config, so each parameter goes out before the next
// set_config overwrites the same two configuration registers.
void VelkPLL::writeparam() {
    LOG(DEBUG) << "Writing VELK TDC PLL internal register values to PLL reconfiguration cache...";
    board->send_internal_fast_command(cmd_write_param);
}

// set_osc_freq_mhz sends this once, after both counters are programmed. set_phase_steps sends it
// before its phase commands.
void VelkPLL::reconfig() {
    LOG(DEBUG) << "Reconfiguring VELK TDC PLL...";
    board->send_internal_fast_command(cmd_reconfig);
}

void VelkPLL::set_config(uint8_t counter_param, uint8_t counter_type, uint16_t data_in) {
    LOG(DEBUG) << "Configuring TDC PLL:";
    LOG(DEBUG) << "  - counter_param: " << unsigned{counter_param};
    LOG(DEBUG) << "  - counter_type : " << unsigned{counter_type};
    LOG(DEBUG) << "  - data_in      : " << data_in;
    // First byte: counter_param's low 3 bits in bits 7 to 5, counter_type's low 4 bits in bits 4
    // to 1, bit 8 of data_in in bit 0. Second byte: data_in's low 8 bits. Example: param 2, type
    // 3, data 300 (0x12C) gives 0x47 and 0x2C.
    BYTE addrs[2] = {base_reg, static_cast<BYTE>(base_reg + 1)};
    uint64_t values[2] = {
        ((counter_param << 5) & 0xFFu) | ((counter_type & 0xFu) << 1) | ((data_in & 0x1FFu) >> 8),
        data_in & 0xFFu};
    board->write_internal_register(2, addrs, values);
}

void VelkPLL::set_counter(uint8_t counter_type, uint16_t divide) {
    uint16_t high = 0;
    uint16_t low = 0;
    uint16_t bypass = 1;
    uint16_t odd = 0;
    // A division splits into a high and a low count, with odd set when they differ: 5 gives high
    // 3, low 2, odd 1. A division of 0 or 1 only sets bypass and leaves both counts 0. At
    // max_divide, 1022, both counts are 511, which still fits 9 bits.
    if (divide > 1) {
        low = divide >> 1;
        odd = divide & 1;
        high = static_cast<uint16_t>(low + odd);
        bypass = 0;
    }
    set_config(param_high, counter_type, high);
    writeparam();
    set_config(param_low, counter_type, low);
    writeparam();
    set_config(param_bypass, counter_type, bypass);
    writeparam();
    set_config(param_odd, counter_type, odd);
    writeparam();
}

// Keeps the setting in clk_switch. The pause follows each write, so back-to-back calls are spaced
// apart.
void VelkPLL::set_clkswitch(uint8_t external) {
    LOG(DEBUG) << "Setting TDC PLL input clock switch to " << switch_name(external != 0);
    clk_switch = external != 0;
    board->set_internal_register_bit(static_cast<BYTE>(base_reg + 2), clock_switch_bit, clk_switch);
    velk::sleep_ms(clock_switch_pause_ms);
}

void VelkPLL::enable(uint8_t on) {
    LOG(DEBUG) << on_off(on != 0) << " PLL...";
    board->set_internal_register_bit(static_cast<BYTE>(base_reg + 2), enable_bit, on != 0);
}

void VelkPLL::enable_clk_mon(bool on) {
    LOG(DEBUG) << on_off(on) << " PLL monitor clock output (CLK_MON)...";
    board->set_internal_register_bit(static_cast<BYTE>(base_reg + 2), clock_monitor_bit, on);
}

// clk_bad must point to two elements: [0] gets the internal clock's bad flag and [1] the external
// one's. Each output is 0 or 1 because of the mask, so callers can index with it.
void VelkPLL::get_status(uint8_t& active_clk, uint8_t& locked, uint8_t* clk_bad) {
    BYTE addr = status_reg;
    uint64_t status = 0;
    board->read_internal_register(1, &addr, &status);
    active_clk = (status >> active_clock_bit) & 1;
    locked = (status >> locked_bit) & 1;
    clk_bad[0] = (status >> internal_bad_bit) & 1;
    clk_bad[1] = (status >> external_bad_bit) & 1;
    LOG(DEBUG) << "TDC PLL status bits:";
    LOG(DEBUG) << "  - active_clk: " << switch_name(active_clk != 0);
    LOG(DEBUG) << "  - locked    : " << unsigned{locked};
    LOG(DEBUG) << "  - clk_bad[0]: " << unsigned{clk_bad[0]};
    LOG(DEBUG) << "  - clk_bad[1]: " << unsigned{clk_bad[1]};
}

double VelkPLL::get_ref_clk_freq_mhz() {
    uint8_t active = 0;
    uint8_t locked = 0;
    uint8_t bad[2];
    get_status(active, locked, bad);
    // The choice follows the clock the status reports as active, not the switch setting, so a
    // failed switch still yields the clock actually in use.
    return active != 0 ? ext_ref_freq_mhz : int_ref_freq_mhz;
}

double VelkPLL::set_osc_freq_mhz(double target) {
    const double ref = get_ref_clk_freq_mhz();
    // Below 2 x n_limit_freq_mhz not even N = 1 is allowed.
    const double n_range = std::floor(ref / (2 * n_limit_freq_mhz));
    // The negated comparisons also reject NaN. A reference of 0 gives n_range 0, so this logs and
    // returns 0 without throwing.
    if (!(ref > 0) || !(n_range >= 1)) {
        LOG(FATAL) << "Unable to configure PLL internal oscillator frequency. Reference clock "
                      "frequency not set.";
        return 0;
    }
    if (!(target > 0) || !std::isfinite(target)) {
        std::ostringstream message;
        message << "Cannot synthesize " << target
                << " MHz: the PLL output frequency must be a positive number";
        throw message.str();
    }
    const double ratio = target / ref;
    LOG(INFO) << "Setting " << target << " MHz. M/N = " << ratio << " (Ref. CLK Freq. = " << ref
              << " MHz)...";
    // N beyond the counter's range could not be programmed anyway.
    const int max_n = static_cast<int>(std::fmin(n_range, max_divide));
    LOG(TRACE) << "Max N = " << max_n << ", step size = " << ref / max_n << " MHz.";

    double best = 1000.0;
    double m_best = 0;
    int n_best = 1;
    // For each N, M is n * ratio rounded to the nearest integer, with an exact .5 rounded down.
    // err is how far n * ratio lies from M, in units of M. Only a strictly smaller error wins, so
    // the smallest N with the best error is kept. Example: ref 50, target 125, ratio 2.5. N = 1
    // gives M = 2 with err 0.5; N = 2 gives M = 5 with err 0, so M = 5, N = 2 and real = 125.
    for (int n = 1; n <= max_n; ++n) {
        double m = n * ratio;
        const double frac = m - std::floor(m);
        double err;
        if (frac > 0.5) {
            m = std::floor(m) + 1;
            err = 1 - frac;
        } else {
            m = std::floor(m);
            err = frac;
        }
        LOG(TRACE) << "n_test = " << n << ", m_test = " << m << ", m_err = " << err;
        if (err < best) {
            best = err;
            m_best = m;
            n_best = n;
            LOG(TRACE) << "OK!";
        }
    }
    // M rounds to 0 for every N when the target is far below the reference. Example: ref 50,
    // target 0.5, ratio 0.01; even N = 25 gives 0.25, which rounds to 0, so this throws.
    if (!(m_best >= 1 && m_best <= max_divide)) {
        std::ostringstream message;
        message << "Cannot synthesize " << target << " MHz from a " << ref
                << " MHz reference: M = " << m_best << " is beyond the PLL's counters (1 to "
                << max_divide << ")";
        throw message.str();
    }
    const auto m_count = static_cast<uint16_t>(m_best);
    const double real = m_count * ref / n_best;
    LOG(DEBUG) << "M = " << m_count << ", N = " << n_best << ", REAL Osc. Freq. = " << real;
    // Compares exactly, so any difference after integer M and N is reported.
    if (real != target)
        LOG(WARNING) << "Unable to sinthesize " << target
                     << "MHz. Nearest frequency configured: " << real << "MHz (M = " << m_count
                     << ", N = " << n_best << ").";
    set_counter(counter_m, m_count);
    set_counter(counter_n, static_cast<uint16_t>(n_best));
    reconfig();
    return real;
}

void VelkPLL::set_phase_steps(int steps) {
    LOG(DEBUG) << "Setting phase delay: " << steps << " taps...";
    reconfig();
    const uint8_t code = steps < 0 ? cmd_phase_down : cmd_phase_up;
    // llabs works on a long long, so steps = INT_MIN still yields a positive count. One fast
    // command is sent per tap, down for negative steps and up otherwise; 0 sends none.
    for (long long i = std::llabs(steps); i > 0; --i) board->send_internal_fast_command(code);
}

void VelkPLL::switch_clock(uint8_t target, int tries) {
    const uint8_t wanted = target != 0 ? 1 : 0;
    // Starting from the opposite of the wanted clock makes the loop run at least once when tries
    // is positive. A tries value of 0 or less skips it.
    uint8_t active = wanted ^ 1;
    uint8_t locked = 0;
    uint8_t bad[2];
    // Toggling the switch makes the PLL look at the clocks again.
    for (int count = 0; active != wanted && count < tries; ++count) {
        // Setting the switch away and back forces a new selection. The loop stops as soon as the
        // status reports the wanted clock.
        set_clkswitch(wanted ^ 1);
        set_clkswitch(wanted);
        velk::sleep_ms(clock_settle_pause_ms);
        get_status(active, locked, bad);
    }
}

void VelkPLL::initialize(uint8_t clk_switch_in, bool clk_mon, double ref_freq_mhz) {
    const uint8_t wanted = clk_switch_in != 0 ? 1 : 0;
    LOG(INFO) << "Setting TDC PLL configuration...";
    // set_osc_freq_mhz divides by this value to find the largest N it tries.
    n_limit_freq_mhz = 1.0;
    enable_clk_mon(clk_mon);
    enable(1);
    switch_clock(wanted, 10);
    uint8_t active = 0;
    uint8_t locked = 0;
    uint8_t bad[2];
    get_status(active, locked, bad);

    LOG(INFO) << "TDC PLL Settings / Status:";
    LOG(INFO) << " - CLK_REF Switch    : " << clock_name(wanted);
    // wanted and active are each 0 or 1, so they index bad directly.
    if (bad[wanted])
        LOG(FATAL) << " - " << clock_name(wanted) << " Status   : Bad";
    else
        LOG(INFO) << " - " << clock_name(wanted) << " Status   : Good";
    if (active == wanted)
        LOG(INFO) << " - CLK_REF Active    : " << clock_name(active);
    else
        LOG(FATAL) << " - CLK_REF Active    : " << clock_name(active);
    if (bad[active])
        LOG(FATAL) << " - CLK_REF Status    : Bad";
    else
        LOG(INFO) << " - CLK_REF Status    : Good";
    if (locked)
        LOG(INFO) << " - PLL Locked        : Yes";
    else
        LOG(FATAL) << " - PLL Locked        : No";
    LOG(INFO) << " - CLK_REF Frequency : " << ref_freq_mhz << " MHz";
    LOG(INFO) << " - Clock Monitoring  : " << (clk_mon ? "Yes" : "No");

    // Returns only when the PLL is locked on the wanted clock. Otherwise every cause found is
    // logged and a std::string is thrown.
    if (locked && active == wanted) {
        LOG(INFO) << "TDC PLL Ready.";
        return;
    }
    LOG(FATAL) << "TDC PLL configuration problems where found while configuring.";
    if (active != wanted) {
        LOG(FATAL) << "PLL Clock Switch / Active Clock mismatch reasons:";
        LOG(FATAL) << " - Clock switch only changes when both Internal and External clocks are "
                      "running.";
        if (bad[0]) LOG(FATAL) << " - Internal clock (USB) is not running (Clock Bad flag).";
        if (bad[1]) {
            LOG(FATAL) << " - External clock is not running (Clock Bad flag). Check the following:";
            LOG(FATAL) << "   1) The CRT UTP cable is connected and not damaged. Check the "
                          "connector as well.";
            LOG(FATAL) << "      - DO NOT USE A COMMERCIAL UTP CABLE!!!! CRT CABLE HAS AN SPECIAL "
                          "PIN CONNECTIVITY MAP.";
            LOG(FATAL) << "   2) Master board TDC acquisition command is running and waiting for "
                          "the Slave board.";
        }
        LOG(FATAL) << " - If the board is in Slave mode (CRT), check that Master board is running "
                      "before launching the command.";
    }
    if (!locked) {
        LOG(FATAL) << "The TDC PLL is not locked. Possible causes:";
        LOG(FATAL) << " - Clock Switch mismatch problem.";
        LOG(FATAL) << " - The clock is poor. Check cables and power off/on if problem persists.";
        LOG(FATAL) << "Slave boards can only switch from Internal to External clock if external "
                      "clock is active.";
        LOG(FATAL) << "Check:";
        LOG(FATAL) << " 1) The CRT UTP cable is connected and not damaged.";
        LOG(FATAL) << " 2) Master board TDC acquisition command is running and waiting for the "
                      "Slave board.";
    }
    throw std::string("Aborting...");
}

void VelkPLL::restore() {
    // Unlike initialize, a failed switch back to the internal clock only warns and does not throw.
    switch_clock(0, 10);
    uint8_t active = 0;
    uint8_t locked = 0;
    uint8_t bad[2];
    get_status(active, locked, bad);
    if (active == 0) return;
    LOG(WARNING) << "Slave board could not switch to Internal Clock! Master board PLL clock might "
                    "be already off.";
    LOG(WARNING) << "This is not critical for the current test (neither further tests with the "
                    "same board connectivity) but it might cause problems if you plan to use this "
                    "board as Master or you want to perform a standalone test.";
    LOG(WARNING) << "To fix this issue:";
    LOG(WARNING) << " - Make sure that the acquisition stops later on the Master board.";
    LOG(WARNING) << " - Power cycle this board.";
}
