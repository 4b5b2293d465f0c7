// A board on USB: the two interfaces of one FT2232, grouped by serial number and ordered by
// LocId. Channel 0 (interface A) carries the register protocol and the data stream.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velk/usb/d2xx.h"
#include "velk/usb/ftdi_channel.h"

class FTDI2XXBoard {
  public:
    FTDI2XXBoard(int index, FT_DEVICE_LIST_INFO_NODE node);
    ~FTDI2XXBoard();
    FTDI2XXBoard(const FTDI2XXBoard&) = delete;
    FTDI2XXBoard& operator=(const FTDI2XXBoard&) = delete;

    bool matches_serial(const std::string& s) const;
    void add_channel(int index, FT_DEVICE_LIST_INFO_NODE node);

    void open();
    void close();

    // Forwarders to channel 0.
    DWORD write(const BYTE* data, DWORD len);
    DWORD read(BYTE* data, DWORD len);
    DWORD raw_read(BYTE* data, DWORD len);
    void enable_clock(bool on);
    void empty_read_queue();
    DWORD discard_input();

    void set_channel_b_gpio(bool high);
    // Runs `writer` on channel B in MPSSE mode at 30 MHz, with channel A reset and closed
    // around it; returns what the writer returns (bytes per second). A board without channel
    // B is refused before anything changes.
    using FirmwareWriter = std::function<float(FTDI2XXChannel&)>;
    float upload_firmware(const FirmwareWriter& writer);

    std::string get_serial() const { return serial; }
    std::string get_description() const { return description; }
    int get_id() const { return id; }
    size_t channel_count() const { return channels.size(); }
    std::string channel_serial(size_t j) const { return channels.at(j)->get_serial(); }

  private:
    // Firmware and GPIO work on channel 1 needs channel 0 reset and closed around it, and
    // leaves channel 0 as it found it, in FT245 mode.
    FTDI2XXChannel& channel_b();
    void release_channel_a();
    void restore_channel_a();

    std::string serial;
    std::string description;
    int id;
    bool opened = false;
    std::vector<FTDI2XXChannel*> channels;
};
