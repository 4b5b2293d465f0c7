// Host-side model of the FPGA's Velk core. Every hardware access goes through it: a request
// is a short byte string written to channel 0, and exactly the reply bytes it implies are read,
// all through request().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velk/core/velk_specs.h"
#include "velk/usb/ftdi_board.h"

struct VelkSPI;

class VelkBoard {
  public:
    // Requests and replies are built in one local buffer of this size; the per-call register
    // limits follow from it (172 user-register writes, 255 internal writes or reads).
    static constexpr size_t request_buffer_size = 520;
    // Register reads are retried as a whole this many times in all.
    static constexpr int read_attempts = 20;
    static constexpr unsigned read_retry_pause_ms = 2000;
    static constexpr unsigned stop_acquisition_pause_ms = 1000;
    // After the DAQ stop of stop_leftover_acquisition() the input is checked this often, and
    // this many checks in a row that find it empty prove the stream over: the FT2232H hands
    // over what it holds within its 1 ms latency timer, so the tail of the FPGA's FIFO arrives
    // without gaps, and ten silent milliseconds mean nothing is left in flight. A board whose
    // stream has not ended after leftover_stream_patience_ms does not obey the stop.
    static constexpr unsigned quiet_check_pause_ms = 2;
    static constexpr unsigned quiet_checks = 6;
    static constexpr unsigned leftover_stream_patience_ms = 2000;
    // The program drives this many SPI masters, whatever the firmware declares.
    static constexpr uint8_t declared_spi_masters = 1;

    // How the reply of a request is read: re-read until complete, throwing ReadRetriesExceeded
    // when it does not come, or one read that takes what has arrived.
    enum class ReplyRead { retrying, single };

    explicit VelkBoard(FTDI2XXBoard* board);

    // The one transfer to the core: writes `length` request bytes, then reads `reply_length`
    // reply bytes into `reply` (no read when 0). An empty request only reads: the rest of a
    // reply whose length came first. Returns the number of reply bytes read.
    DWORD request(const BYTE* data, DWORD length, BYTE* reply = nullptr, DWORD reply_length = 0,
                  ReplyRead how = ReplyRead::retrying);
    // Throws away whatever waits in the input, such as a late reply to an abandoned request.
    void drain_input();

    int write_register(BYTE n, BYTE* addrs, uint64_t* values);
    int write_internal_register(BYTE n, BYTE* addrs, uint64_t* values);
    int read_register(BYTE n, BYTE* addrs, uint64_t* values);
    int read_internal_register(BYTE n, BYTE* addrs, uint64_t* values);
    int read_register_data(BYTE command, BYTE width, BYTE n, BYTE* addrs, uint64_t* values);

    void send_fast_command(BYTE code);
    void send_internal_fast_command(BYTE code);
    void clear_internal_registers();
    void fpga_reset_cmd();
    void velk_reset_cmd();
    void user_reset_cmd();
    void ftdi_reset_cmd();
    void tdc_coarse_reset_cmd();
    void start_acquisition(uint8_t value);
    void stop_acquisition();
    // Makes sure the core does not stream before a command's first request: an acquisition
    // that ended without its clean-up (killed, crashed, unplugged) leaves the DAQ on, and its
    // frames would be read as replies. Stops the DAQ and discards what is still in flight.
    void stop_leftover_acquisition();
    void enable_ftdi_clk(bool on);
    void set_internal_register_bit(BYTE addr, uint8_t bit, bool value);

    velk_specs_t discover();
    std::string get_firmware_description();
    void get_board_id_info(std::string& project, uint8_t& type, uint8_t& number, uint8_t& revision);
    int get_board_version(std::string header);
    bool firmware_older_than(int year, int month, int day);
    VelkSPI get_spi_master(uint8_t index, uint8_t option, uint8_t word_bytes);
    void debug_ftdi_data_bus_connectivity();
    void set_daq_max_rate(double kevts);
    void set_tdc_min_pwidth_cycles(uint16_t cycles);

    void set_channel_b_gpio(bool high);
    float upload_firmware(const FTDI2XXBoard::FirmwareWriter& writer);
    FTDI2XXBoard* get_ftdi_board() const { return board; }
    const velk_specs_t& specs() const { return spec; }

  private:
    std::string read_description_string(BYTE k);
    void write_one_internal_register(BYTE addr, uint64_t value);

    FTDI2XXBoard* board;
    velk_specs_t spec;
};
