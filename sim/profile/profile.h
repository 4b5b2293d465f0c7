// What one emulated board is: the identity strings of its firmware, its capability registers
// and how its FTDI devices show up on USB. Built-in profiles have names; profile files start
// from one of them and change keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksim {

struct BoardProfile {
    std::string name;    // the built-in name or the file path it came from
    std::string serial;  // empty: derived from the board's index
    std::string board_id = "B-KSX-T-002-01";
    std::string firmware_id = "KSX_TDC_DAQ_CRT";
    std::string build = "b118";
    std::string date = "2019/03/14 10:22:05";
    std::string git_version = "6fd8e6e9";
    std::string device_name = "EP3C5";
    bool list_b_first = false;
    bool extra_ftdi = false;       // an FT232R listed before the board's own devices
    std::string flash = "EPCS16";  // the configuration flash, a name of flash/epcs_device.h
    uint8_t i2c_masters = 0;
    uint8_t jtag_masters = 0;
    uint8_t spi_masters = 1;
    uint8_t daq_writers = 2;
    uint8_t tdc_channels = 4;
    uint8_t tdc_reg6 = 0x1A;  // bit 7 clear: liberal TDC; 26 coarse timestamp bits
    uint8_t tdc_reg7 = 0x88;  // 8 coarse width bits, 8 fine bits
    uint8_t daq_max_rate = 255;
    uint8_t tdc_min_pwidth = 2;
    std::vector<uint8_t> writer_bits{40, 40};
    // Frames per second the user writers produce while the DAQ runs; 0: as fast as the link
    // takes them. Register 10 (daq_max_rate) can only lower it.
    uint32_t daq_frame_rate = 2000000;
    // How many times as fast as real time the board's emulated time runs; unset: the daemon's
    // --time-scale.
    std::optional<double> time_scale;
    uint8_t ref_clk_mhz = 60;
    // Pulses per second on every TDC channel input and on the calibration input.
    uint32_t tdc_hit_rate = 500000;
    // How many of the last hits sent the emulator keeps for `tdc-hits`.
    uint32_t hit_log_capacity = uint32_t{1} << 18;
    uint8_t spi_word_bytes = 3;  // bytes per SPI word, the same for every SPI master
    // The source two boards on a coincidence cable share: pulses per second (both boards' profiles
    // must agree), and this board's view of it: its Gaussian timing jitter (sigma), the window
    // of its coincidence filter and the channels the source reaches (unset: every channel).
    uint32_t coincidence_rate = 100000;
    double coincidence_jitter_ps = 0;
    double coincidence_window_ns = 5;
    std::optional<std::vector<uint8_t>> coincidence_channels;

    bool operator==(const BoardProfile&) const = default;
};

// Limits that keep a profile representable on the wire and in the request protocol.
constexpr size_t kMaxProfileString = 255;  // description strings carry a one-byte length
constexpr size_t kMaxSerial = 14;          // plus the interface letter and a NUL in 16 chars
constexpr size_t kMaxBoardId = 61;         // plus " A" and a NUL in the 64-char description
constexpr uint8_t kMaxSpiMasters = 14;     // master numbers 2..15 fit the command's low nibble
constexpr uint32_t kMaxTdcHitRate = 10'000'000;  // a pulse of up to 40 ns in every 100 ns
constexpr uint32_t kMaxHitLogCapacity = uint32_t{1} << 24;  // about a GB of records
// The shared source's jitter stays well inside its slots, whose pulses then keep their order.
constexpr double kMaxCoincidenceJitterPs = 10'000;
constexpr double kMaxCoincidenceWindowNs = 1'000;

std::vector<std::string> builtin_profile_names();
std::optional<BoardProfile> builtin_profile(const std::string& name);

// A profile argument names a file when it contains '/' or ends in ".profile".
bool names_profile_file(const std::string& arg);

// Reads a profile file; throws std::runtime_error naming the file (and line) on any problem.
BoardProfile load_profile_file(const std::string& path);
// The same, from text already read; `origin` names it in error messages.
BoardProfile parse_profile_text(const std::string& text, const std::string& origin);

// The profile as a profile file that loads back to the same profile, its name included.
// Throws std::runtime_error for a string a profile file cannot carry (a line break, or spaces at
// either end).
std::string profile_text(const BoardProfile& profile);

// A built-in name or a file path, as given to --profile.
BoardProfile resolve_profile(const std::string& arg);

// Short description of the profile file format, for --help.
std::string profile_file_help();

}  // namespace ksim
