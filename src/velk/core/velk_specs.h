// Identity and capabilities of a Velk core, as discover() reads them. Copied by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct velk_specs_t {
    // get_spi_master adds i2c_masters, masters_base and jtag_masters to an SPI master's number to
    // find its clock divider register, unless the firmware is older than the date it tests.
    uint8_t i2c_masters = 0;
    uint8_t jtag_masters = 0;
    uint8_t spi_masters = 0;
    uint8_t masters_base = 0;
    uint8_t writers_base = 0;
    uint8_t error_counters_base = 0;
    uint8_t ref_clk_reg = 0;
    uint8_t daq_writers = 0;
    uint8_t tdc_channels = 0;
    uint8_t tdc_liberal = 0;
    uint8_t coarse_ts_bits = 0;
    uint8_t coarse_width_bits = 0;
    uint8_t fine_bits = 0;
    uint8_t tdc_frame_bits = 0;
    std::string firmware_id;
    std::string build;
    std::string date;
    std::string git_version;
    std::string device_name;
    std::string serial_number;
    std::string board_id;
    bool has_tdc = false;
    bool has_daq = false;
    bool has_crt = false;
    std::vector<int> frame_bits;
    uint8_t ref_clk_mhz = 0;
};
