/*
 * Groups the interfaces of one FT2232 under a shared serial and forwards the data path to channel
 * 0, whose open state alone is tracked by opened. open() puts channel 0 in FT245 mode. Work on
 * channel B first releases channel A (reset and closed), runs B in MPSSE mode, then reopens A in
 * FT245 mode and closes it again if the board was not open, so callers find channel 0 as it was.
 */
#include "velk/usb/ftdi_board.h"

#include <easylogging++.h>

#include <algorithm>

#include "velk/usb/fixed_text.h"
#include "velk/util/sleep.h"

namespace {

// Pause after entering MPSSE mode, before the first GPIO or clock command is written to channel B.
constexpr unsigned mode_switch_pause_ms = 100;

// Prefix of a up to the first differing character or the end of the shorter string; "FT1234A" and
// "FT1234B" give "FT1234".
std::string common_prefix(const std::string& a, const std::string& b) {
    auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return std::string(a.begin(), mismatch.first);
}

}  // namespace

FTDI2XXBoard::FTDI2XXBoard(int index, FT_DEVICE_LIST_INFO_NODE node)
    : serial(fixed_text(node.SerialNumber)),
      description(fixed_text(node.Description)),
      id(static_cast<int>(node.ID)),
      channels{new FTDI2XXChannel(node, index)} {}

FTDI2XXBoard::~FTDI2XXBoard() {
    close();
    for (FTDI2XXChannel* channel : channels) delete channel;
}

// Matches when s shares all but its last character with serial: board "FT1234A" matches "FT1234B"
// (prefix 6 = 7 - 1). Once add_channel has cut serial to "FT1234", any "FT1234x" still matches.
bool FTDI2XXBoard::matches_serial(const std::string& s) const {
    return !s.empty() && common_prefix(serial, s).size() == s.size() - 1;
}

void FTDI2XXBoard::add_channel(int index, FT_DEVICE_LIST_INFO_NODE node) {
    auto* channel = new FTDI2XXChannel(node, index);
    serial = common_prefix(serial, channel->get_serial());
    description = common_prefix(description, fixed_text(node.Description));
    // Inserts before the first channel with a greater LocId, keeping channels in rising LocId
    // order whatever order the listing gave.
    auto later = std::find_if(channels.begin(), channels.end(), [&](FTDI2XXChannel* c) {
        return c->get_locid() > channel->get_locid();
    });
    channels.insert(later, channel);
}

void FTDI2XXBoard::open() {
    if (opened) {
        LOG(DEBUG) << "Chanel 0 is already opened";
        return;
    }
    LOG(DEBUG) << "Opening channel 0";
    channels[0]->open();
    channels[0]->set_ft245_mode();
    opened = true;
}

void FTDI2XXBoard::close() {
    if (!opened) {
        LOG(DEBUG) << "Chanel 0 is already closed";
        return;
    }
    LOG(DEBUG) << "Closing channel 0";
    channels[0]->close();
    opened = false;
}

DWORD FTDI2XXBoard::write(const BYTE* data, DWORD len) { return channels[0]->write(data, len); }

DWORD FTDI2XXBoard::read(BYTE* data, DWORD len) { return channels[0]->read(data, len); }

DWORD FTDI2XXBoard::raw_read(BYTE* data, DWORD len) { return channels[0]->raw_read(data, len); }

void FTDI2XXBoard::enable_clock(bool on) { channels[0]->enable_clock(on); }

void FTDI2XXBoard::empty_read_queue() { channels[0]->empty_read_queue(); }

DWORD FTDI2XXBoard::discard_input() { return channels[0]->discard_input(); }

void FTDI2XXBoard::set_channel_b_gpio(bool high) {
    FTDI2XXChannel& b = channel_b();
    release_channel_a();
    b.open();
    b.set_mpsse_mode(false);
    velk::sleep_ms(mode_switch_pause_ms);
    b.set_gpio_high_byte(high);
    b.close();
    restore_channel_a();
}

float FTDI2XXBoard::upload_firmware(const FirmwareWriter& writer) {
    FTDI2XXChannel& b = channel_b();
    release_channel_a();
    b.open();
    b.set_mpsse_mode(true);
    velk::sleep_ms(mode_switch_pause_ms);
    b.set_mpsse_clock_divisor(0);
    const float rate = writer(b);
    b.close();
    restore_channel_a();
    return rate;
}

FTDI2XXChannel& FTDI2XXBoard::channel_b() {
    if (channels.size() < 2) throw "Board " + serial + " has no channel B";
    return *channels[1];
}

void FTDI2XXBoard::release_channel_a() {
    FTDI2XXChannel& a = *channels[0];
    // Channel A must be open for the mode and reset commands; it is closed afterwards either way,
    // leaving the device free for channel B.
    if (!opened) a.open();
    a.set_ft245_mode();
    a.reset();
    a.close();
}

void FTDI2XXBoard::restore_channel_a() {
    FTDI2XXChannel& a = *channels[0];
    a.open();
    a.set_ft245_mode();
    // Closed again only when the board had not been opened, restoring the state it was found in.
    if (!opened) a.close();
}
