// One interface of an FT2232 (one D2XX device index): blocking writes, retrying reads,
// FT245 synchronous-FIFO and MPSSE set-up, and one error path through the stored status.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "velk/usb/d2xx.h"

// Thrown by FTDI2XXChannel::read when the bytes asked for have not all come after its
// retries. Whoever resends a request on this failure catches this type; everyone else sees
// the std::string it is.
struct ReadRetriesExceeded : std::string {
    ReadRetriesExceeded() : std::string("Exceeded read retries to ftdi") {}
};

class FTDI2XXChannel {
  public:
    static constexpr BYTE max_retries = 10;

    FTDI2XXChannel(FT_DEVICE_LIST_INFO_NODE node, int index);
    ~FTDI2XXChannel();
    FTDI2XXChannel(const FTDI2XXChannel&) = delete;
    FTDI2XXChannel& operator=(const FTDI2XXChannel&) = delete;

    std::string get_serial() const { return serial; }
    DWORD get_locid() const { return locid; }

    // Throws when the stored status is not 0; file and line name the test's location, and the
    // backend's reason for the last failure follows the status name when it has one.
    void check_status(const char* file, int line);

    void open();
    void close();

    DWORD write(const BYTE* data, DWORD len);
    DWORD raw_read(BYTE* data, DWORD len);
    DWORD read(BYTE* data, DWORD len);

    void empty_read_queue();
    // Throws away what waits in the input now; returns how many bytes that was.
    DWORD discard_input();
    void check_read_queue_is_empty();
    void purge();

    void reset();
    void set_ft245_mode();
    void set_mpsse_mode(bool reset_bitmode);
    void set_loopback_mode(bool on);
    void enable_clock(bool on);

    void set_mpsse_clock_divisor(uint16_t divisor);
    BYTE get_gpio_low_byte();
    void write_gpio_high_byte(bool high);
    void set_gpio_high_byte(bool high);
    // Clocks an .rbf bitstream straight into the FPGA (channel in MPSSE mode at 30 MHz);
    // returns bytes per second.
    float upload_firmware(const std::string& path);
    // Refuses a file the direct path cannot send (name or size); returns its size.
    static uint64_t check_bitstream_file(const std::string& path);

  private:
    void synchronize_mpsse();

    // Several reader threads of an acquisition store their read status here at once.
    std::atomic<FT_STATUS> status = FT_INVALID_HANDLE;
    FT_HANDLE handle = nullptr;
    int index;
    DWORD locid;
    std::string serial;
    DWORD id;
};

#define CHECK_CHANNEL_STATUS(channel) (channel).check_status(__FILE__, __LINE__)
