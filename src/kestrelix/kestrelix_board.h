// The ASIC test board: one Kestrelix ASIC behind SPI master 0, configured through its parameter
// model, and the FPGA application's user registers (trigger, monitors, injection, duty-cycle
// meter, counter). Every ASIC command works through one object of this class.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "velk/core/velk_board.h"
#include "velk/core/velk_params.h"
#include "velk/core/velk_specs.h"
#include "velk/core/velk_spi.h"

// FPGA user registers of the ASIC test board.
enum KestrelixRegister : uint8_t {
    KSTX_REG_INJECTION = 1,
    KSTX_REG_DCYCLE_WINDOW = 2,
    KSTX_REG_MISC = 3,
    KSTX_REG_COUNTER = 4,
    KSTX_REG_TRG_DELAY = 5,
    KSTX_REG_MUX4TO1 = 6,
    KSTX_REG_DCYCLE_MEAS_L = 21,
    KSTX_REG_DCYCLE_MEAS_H = 22,
};

class KestrelixBoard {
  public:
    static constexpr uint8_t asic_register_width = 16;
    static constexpr uint8_t asic_word_bytes = 3;
    static constexpr int channels = 16;
    // Duty-cycle clock: 100 cycles per microsecond.
    static constexpr double duty_cycle_clock_per_us = 100.0;
    // One hardware count window of the pulse counter: 2^20 cycles of the 100 MHz clock.
    static constexpr double count_window_ms = 10.48576;
    static constexpr uint8_t measure_duty_cycle_command = 2;
    // The trigger delay register counts cycles of this length, in 16 bits.
    static constexpr double trigger_delay_cycle_ns = 3.33333333;
    static constexpr uint64_t trigger_delay_max_cycles = 0xFFFF;
    // The longest delay, in whole nanoseconds, that rounds to a count the register holds.
    static constexpr unsigned trigger_delay_max_ns =
        static_cast<unsigned>((trigger_delay_max_cycles + 0.5) * trigger_delay_cycle_ns);

    // Defines the ASIC's parameters, in the order of the configuration text. Needs no board: a
    // configuration file can be checked against the names before a board is opened.
    static void define_asic_params(VelkParams& params);
    // The name of one channel's parameter of a per-channel family: "IthCh[3]".
    static std::string channel_param(const std::string& family, int ch);

    explicit KestrelixBoard(VelkBoard* board);
    ~KestrelixBoard();
    KestrelixBoard(const KestrelixBoard&) = delete;
    KestrelixBoard& operator=(const KestrelixBoard&) = delete;

    VelkParams& get_params() { return params; }
    const velk_specs_t& get_specs() const { return specs; }

    void get_board_id_info();
    uint8_t get_compat_mux() const { return compat_mux; }
    int get_board_version();
    VelkSPI get_spi_master();
    void enable_ftdi_clk(bool on);
    void set_channel_b_gpio(bool high);
    void asic_reset();

    void set_injection_reg(uint64_t mask);
    void set_injection_channels(std::vector<unsigned int> channels);
    uint64_t clear_all_injection_pulse();
    void set_mux4x_4to1(int a, int b, int c, int d);
    void trigger_sel(bool soft, uint8_t source);
    void vose_mux_sel(uint8_t enable, uint8_t channel);
    void vose_mux_sel_aux(uint8_t selection);
    void set_compat_mux(uint8_t value);
    void enable_trigger_mon(bool on);
    void enable_fpga_fsm(bool on);
    void enable_fpga_fsm();
    void set_trigger_delay_ns(double ns);

    uint64_t set_duty_cycle_window_us(double us);
    bool duty_cycle_done();
    double get_duty_cycle();
    // Throws when the measurement has not completed after 10 windows plus 1 s of polling.
    double measure_duty_cycle();
    bool counter_ready();
    // Polls counter_ready() every millisecond; throws when no count window completes within
    // 10 windows plus 1 s.
    void wait_counter_ready();
    uint64_t read_counter();

  private:
    uint16_t read_user(uint8_t addr);
    // The duty-cycle count registers (low, high) in one request, and the duty cycle they hold.
    std::array<uint64_t, 2> read_duty_cycle_registers();
    double duty_cycle_of(const std::array<uint64_t, 2>& values) const;
    void write_user(uint8_t addr, uint64_t value);
    // Read-modify-write of KSTX_REG_MISC: keeps the bits in `keep`, ORs in `set`.
    void update_misc(uint16_t keep, uint16_t set);

    VelkBoard* board;
    VelkParams params;
    bool saved_fsm = false;
    velk_specs_t specs;
    uint64_t window_cycles = 0;
    double window_us = 0;
    std::string project;
    uint8_t type = 0;
    uint8_t number = 0;
    uint8_t revision = 0;
    uint8_t compat_mux = 0;
};
