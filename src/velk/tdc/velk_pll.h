// The PLL that clocks the TDC's coarse counter: it multiplies the internal (USB) or the external
// (coincidence cable) reference clock by M/N. Driven through internal registers 12-14, status
// register 8 and internal fast commands 1-4.
#pragma once

#include <cstdint>

class VelkBoard;

class VelkPLL {
  public:
    // Internal fast commands of the reconfiguration block.
    static constexpr uint8_t cmd_write_param = 1;
    static constexpr uint8_t cmd_reconfig = 2;
    static constexpr uint8_t cmd_phase_up = 3;
    static constexpr uint8_t cmd_phase_down = 4;
    static constexpr uint8_t status_reg = 8;
    // Counter types and parameters of set_counter / set_config.
    static constexpr uint8_t counter_n = 0;
    static constexpr uint8_t counter_m = 1;
    static constexpr uint8_t param_high = 0;
    static constexpr uint8_t param_low = 1;
    static constexpr uint8_t param_bypass = 4;
    static constexpr uint8_t param_odd = 5;

    // "Internal" or "External", as the reports name the reference clocks.
    static const char* clock_name(bool external);

    // The board must outlive the object; it owns nothing.
    explicit VelkPLL(VelkBoard& board);

    void writeparam();
    void reconfig();
    void set_config(uint8_t counter_param, uint8_t counter_type, uint16_t data_in);
    void set_counter(uint8_t counter_type, uint16_t divide);
    void set_clkswitch(uint8_t external);
    void enable(uint8_t on);
    void enable_clk_mon(bool on);
    void get_status(uint8_t& active_clk, uint8_t& locked, uint8_t* clk_bad);
    double get_ref_clk_freq_mhz();
    // The frequency really configured, or 0 (after a Fatal line) when no M/N can be formed
    // from the reference: a reference of 0 or one below 2 x n_limit_freq_mhz. Throws, leaving
    // the PLL as it was, for a target that is not positive or needs an M the counters cannot
    // divide by (beyond 1022).
    double set_osc_freq_mhz(double target);
    void set_phase_steps(int steps);
    void switch_clock(uint8_t target, int tries);
    // Throws "Aborting..." after its report when the PLL is not usable.
    void initialize(uint8_t clk_switch, bool clk_mon, double ref_freq_mhz);
    void restore();

    VelkBoard* board;
    uint8_t base_reg = 12;
    bool clk_switch = false;
    double int_ref_freq_mhz = 60.0;
    double ext_ref_freq_mhz = 60.0;
    double n_limit_freq_mhz = 10.0;
};
