// The FPGA application's duty-cycle meter and pulse counter.
#include <easylogging++.h>

#include <algorithm>
#include <array>

#include "kestrelix/kestrelix_board.h"
#include "velk/core/hex_text.h"
#include "velk/util/poll.h"
#include "velk/util/sleep.h"

using velk::hex_text;

namespace {

constexpr uint16_t measurement_done_bit = 1u << 15;
constexpr uint16_t count_window_done_bit = 1u << 14;
// A measurement that has not completed after this many windows (plus a second) never will.
constexpr double patience_windows = 10;
constexpr double patience_extra_ms = 1000;
// A count window lasts about 10 ms.
constexpr unsigned counter_poll_ms = 1;

}  // namespace

uint64_t KestrelixBoard::set_duty_cycle_window_us(double us) {
    window_us = us;
    window_cycles = static_cast<uint64_t>(duty_cycle_clock_per_us * us) & 0xFFFF00;
    const uint64_t n = window_cycles >> 8;
    write_user(KSTX_REG_DCYCLE_WINDOW, n);
    LOG(DEBUG) << "Duty Cycle measurement window (mulitples of 256 cycles): " << n << " (0x"
               << hex_text(n) << ")";
    return n << 8;
}

bool KestrelixBoard::duty_cycle_done() {
    return (read_user(KSTX_REG_DCYCLE_MEAS_H) & measurement_done_bit) != 0;
}

std::array<uint64_t, 2> KestrelixBoard::read_duty_cycle_registers() {
    BYTE addrs[2] = {KSTX_REG_DCYCLE_MEAS_L, KSTX_REG_DCYCLE_MEAS_H};
    std::array<uint64_t, 2> values{};
    board->read_register(2, addrs, values.data());
    return values;
}

double KestrelixBoard::duty_cycle_of(const std::array<uint64_t, 2>& values) const {
    const uint64_t count = (values[0] & 0xFFFF) | (values[1] & 0xFF) << 16;
    LOG(DEBUG) << "Duty cycle counter REG[KSTX_REG_DCYCLE_MEAS_L="
               << hex_text(KSTX_REG_DCYCLE_MEAS_L) << "] = 0x" << hex_text(count, 8);
    const double duty = static_cast<double>(count) / static_cast<double>(window_cycles);
    LOG(DEBUG) << " Duty cycle = " << duty;
    return duty;
}

double KestrelixBoard::get_duty_cycle() { return duty_cycle_of(read_duty_cycle_registers()); }

double KestrelixBoard::measure_duty_cycle() {
    board->send_fast_command(measure_duty_cycle_command);
    // Polls at half the window; waits are whole milliseconds, at least one. The measurement
    // has only just started, so the first look comes after one pause. Each look reads the
    // count with the done flag, so a completed measurement costs no further request.
    const unsigned pause_ms = std::max(1u, static_cast<unsigned>(window_us / 2) / 1000);
    const double patience_ms = patience_windows * window_us / 1000 + patience_extra_ms;
    std::array<uint64_t, 2> values{};
    velk::sleep_ms(pause_ms);
    if (!velk::poll_until(
            [&] {
                values = read_duty_cycle_registers();
                return (values[1] & measurement_done_bit) != 0;
            },
            pause_ms, static_cast<unsigned>(patience_ms)))
        throw "Duty-cycle measurement did not complete within " +
            std::to_string(static_cast<long long>(patience_ms)) + " ms";
    return duty_cycle_of(values);
}

bool KestrelixBoard::counter_ready() {
    return (read_user(KSTX_REG_DCYCLE_MEAS_H) & count_window_done_bit) != 0;
}

void KestrelixBoard::wait_counter_ready() {
    const auto patience_ms =
        static_cast<unsigned>(patience_windows * count_window_ms + patience_extra_ms);
    if (!velk::poll_until([this] { return counter_ready(); }, counter_poll_ms, patience_ms))
        throw "Counter window did not complete within " + std::to_string(patience_ms) + " ms";
}

uint64_t KestrelixBoard::read_counter() { return read_user(KSTX_REG_COUNTER); }
