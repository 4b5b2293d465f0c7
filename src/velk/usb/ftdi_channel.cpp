/*
 * Drives one FTDI interface through the FT_ functions: opening and closing it, switching it
 * between synchronous FIFO (FT245) and MPSSE modes, and moving bytes with retries. The member
 * status holds the last call's code; most set-up steps OR codes into it, and CHECK_CHANNEL_STATUS
 * throws with the backend's error text once it is nonzero. status FT_OK also marks the channel as
 * open: open() skips while it is, and close() sets FT_INVALID_HANDLE so the next open() goes
 * through. set_mpsse_mode ends with a bad-opcode handshake that must succeed before GPIO or clock
 * commands are sent.
 */
#include "velk/usb/ftdi_channel.h"

#include <easylogging++.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "velk/usb/fixed_text.h"
#include "velk/util/poll.h"
#include "velk/util/sleep.h"

namespace {

// Pause between partial transfers and after mode and clock switches.
constexpr unsigned transfer_pause_ms = 100;
constexpr DWORD usb_request_size = 65536;
constexpr DWORD transfer_timeout_ms = 100;
// Size of the stack buffer purge() reads into per call.
constexpr DWORD purge_chunk = 512;
// The device answers a bad opcode within a few milliseconds; a second of silence means the
// MPSSE engine is not there.
constexpr unsigned sync_patience_ms = 1000;
// Polled every millisecond, so the handshake makes at most about a thousand queue checks.
constexpr unsigned sync_poll_step_ms = 1;

constexpr BYTE mpsse_loopback_on = 0x84;
constexpr BYTE mpsse_loopback_off = 0x85;
constexpr BYTE mpsse_bad_opcode = 0xAB;
constexpr BYTE mpsse_bad_opcode_answer = 0xFA;
constexpr BYTE mpsse_read_low_byte = 0x81;
constexpr BYTE mpsse_set_high_byte = 0x82;
constexpr BYTE mpsse_set_divisor = 0x86;

// The first ten bytes in lower-case hexadecimal, for the trace of a transfer.
std::string dump_bytes(const char* head, const BYTE* data, DWORD n) {
    std::ostringstream out;
    out << head << std::hex;
    // Only the first ten bytes are shown; a 12-byte transfer prints ten values then " ...".
    for (DWORD i = 0; i < n && i < 10; ++i) out << ' ' << static_cast<unsigned>(data[i]);
    if (n > 10) out << " ...";
    return out.str();
}

std::string hex(uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

}  // namespace

// Copies index, LocId, serial and ID from the record and logs every field; the device is not
// opened here.
FTDI2XXChannel::FTDI2XXChannel(FT_DEVICE_LIST_INFO_NODE node, int index)
    : index(index), locid(node.LocId), serial(fixed_text(node.SerialNumber)), id(node.ID) {
    LOG(DEBUG) << "New ftdi channel registered with index " << index;
    LOG(DEBUG) << " - Flags 0x" << hex(node.Flags);
    LOG(DEBUG) << " - Type 0x" << hex(node.Type);
    LOG(DEBUG) << " - Id 0x" << hex(node.ID);
    LOG(DEBUG) << " - LocId 0x" << hex(node.LocId);
    LOG(DEBUG) << " - Serial " << serial;
    LOG(DEBUG) << " - Description " << fixed_text(node.Description);
    LOG(DEBUG) << " - Handle 0x" << hex(reinterpret_cast<uintptr_t>(node.ftHandle));
}

FTDI2XXChannel::~FTDI2XXChannel() { close(); }

// Throws when status is nonzero, with file:line in the message and the backend's last error text
// as the reason, e.g. "FTDI2XXChannel status invalid at x.cpp:12: FT_IO_ERROR (libusb: ...)".
void FTDI2XXChannel::check_status(const char* file, int line) {
    if (status != FT_OK) {
        throw_ft_error(
            status,
            "FTDI2XXChannel status invalid at " + std::string(file) + ":" + std::to_string(line),
            FT_GetLastErrorText(handle));
    }
}

void FTDI2XXChannel::open() {
    if (status == FT_OK) return;
    LOG(DEBUG) << "Opening channel with serial " << serial << " and index " << index;
    status = FT_Open(index, &handle);
    CHECK_CHANNEL_STATUS(*this);
}

void FTDI2XXChannel::close() {
    if (status != FT_OK) return;
    LOG(DEBUG) << "Closing channel with serial " << serial;
    FT_Close(handle);
    status = FT_INVALID_HANDLE;
}

DWORD FTDI2XXChannel::write(const BYTE* data, DWORD len) {
    if (VLOG_IS_ON(8)) LOG(TRACE) << dump_bytes(" Write [", data, len) << " ]";
    DWORD total = 0;
    DWORD written = 0;
    int calls = 0;
    // Each call writes the remainder from where the last one stopped, with a pause between partial
    // writes; with max_retries of 3, a fifth call that still leaves bytes closes the channel and
    // throws.
    while (total < len) {
        written = 0;
        status = FT_Write(handle, data + total, len - total, &written);
        // A driver that claims more than it was given must not move us past the buffer.
        total += std::min(written, len - total);
        CHECK_CHANNEL_STATUS(*this);
        ++calls;
        if (calls == max_retries + 2 && total < len) {
            close();
            throw std::string("Exceeded write retries to ftdi");
        }
        if (total < len) velk::sleep_ms(transfer_pause_ms);
    }
    if (VLOG_IS_ON(8)) LOG(TRACE) << " \u00b7 Wrote " << total << " bytes";
    return written;
}

DWORD FTDI2XXChannel::raw_read(BYTE* data, DWORD len) {
    DWORD n = 0;
    // One FT_Read with no retry; the count is capped to len and traced before the status check, so
    // failed reads are traced too.
    status = FT_Read(handle, data, len, &n);
    n = std::min(n, len);
    if (VLOG_IS_ON(8)) LOG(TRACE) << dump_bytes(" Read [", data, n) << " ] (" << n << ")";
    CHECK_CHANNEL_STATUS(*this);
    return n;
}

DWORD FTDI2XXChannel::read(BYTE* data, DWORD len) {
    DWORD total = 0;
    int calls = 0;
    // At most max_retries reads with a pause after each short one; a shortfall left at the end
    // throws ReadRetriesExceeded, while a failed read throws from raw_read.
    while (total < len && calls < max_retries) {
        total += raw_read(data + total, len - total);
        ++calls;
        if (total < len) velk::sleep_ms(transfer_pause_ms);
    }
    if (total < len) throw ReadRetriesExceeded();
    return total;
}

void FTDI2XXChannel::empty_read_queue() {
    DWORD n = 0;
    // The status of the queue query is not checked here; set_ft245_mode merges it with its own
    // codes before checking.
    status = FT_GetQueueStatus(handle, &n);
    LOG(DEBUG) << "Read queue has " << n << " bytes in the queue, emptying";
    if (n > 0) {
        std::vector<BYTE> discarded(n);
        raw_read(discarded.data(), n);
    }
}

DWORD FTDI2XXChannel::discard_input() {
    DWORD n = 0;
    // Unlike empty_read_queue, the query is checked and the number of bytes read is returned, 0
    // when the queue was empty.
    status = FT_GetQueueStatus(handle, &n);
    CHECK_CHANNEL_STATUS(*this);
    if (n == 0) return 0;
    std::vector<BYTE> discarded(n);
    return raw_read(discarded.data(), n);
}

void FTDI2XXChannel::check_read_queue_is_empty() {
    DWORD n = 0;
    status = FT_GetQueueStatus(handle, &n);
    LOG(TRACE) << "Read queue has " << n << " bytes in the queue";
    if (n != 0) {
        // Leaves MPSSE for the reset bit mode before throwing, so the channel is not left
        // mid-command.
        FT_SetBitMode(handle, 0, FT_BITMODE_RESET);
        throw std::string("Receive buffer should be empty");
    }
}

void FTDI2XXChannel::purge() {
    DWORD n = 0;
    // ORed in so a failure from earlier set-up steps is still caught by the check below.
    status |= FT_GetQueueStatus(handle, &n);
    CHECK_CHANNEL_STATUS(*this);
    LOG(TRACE) << "Purging " << n << " from read queue";
    BYTE buffer[purge_chunk];
    // Reads in chunks of at most 512 until the queued count is used up: 1300 queued bytes are read
    // as 512, 512 and 276.
    while (n > 0) {
        DWORD got = raw_read(buffer, std::min(n, purge_chunk));
        // A read that brings nothing has waited out its timeout: the queue is drained.
        if (got == 0) break;
        n -= std::min(got, n);
    }
}

void FTDI2XXChannel::reset() {
    LOG(DEBUG) << "Sending reset to channel with serial " << serial;
    // Both codes are ORed in, so a failure of either call throws at the check.
    status |= FT_ResetDevice(handle);
    status |= FT_SetBitMode(handle, 0, FT_BITMODE_RESET);
    CHECK_CHANNEL_STATUS(*this);
}

void FTDI2XXChannel::set_ft245_mode() {
    // Reset and purge come first so bytes left from the previous mode never reach the caller.
    reset();
    CHECK_CHANNEL_STATUS(*this);
    purge();
    LOG(DEBUG) << "Setting mode ft245 to channel with serial " << serial;
    status |= FT_SetBitMode(handle, 0, FT_BITMODE_RESET);
    // The reset bit mode is set before the FIFO mode so the switch always starts from the default
    // mode.
    status |= FT_SetBitMode(handle, 0, FT_BITMODE_SYNC_FIFO);
    status |= FT_SetUSBParameters(handle, usb_request_size, usb_request_size);
    status |= FT_SetTimeouts(handle, transfer_timeout_ms, transfer_timeout_ms);
    status |= FT_SetLatencyTimer(handle, 1);
    status |= FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0);
    // Emptying the queue stores its own status; the set-up's codes must still be reported.
    const FT_STATUS set_up = status;
    empty_read_queue();
    status |= set_up;
    CHECK_CHANNEL_STATUS(*this);
}

void FTDI2XXChannel::set_mpsse_mode(bool reset_bitmode) {
    // Called with reset_bitmode false for GPIO work and true for firmware upload.
    status |= FT_ResetDevice(handle);
    purge();
    LOG(DEBUG) << "Setting mode mpsse to channel with serial " << serial;
    status |= FT_SetUSBParameters(handle, usb_request_size, usb_request_size);
    status |= FT_SetChars(handle, 0, 0, 0, 0);
    status |= FT_SetTimeouts(handle, transfer_timeout_ms, transfer_timeout_ms);
    status |= FT_SetLatencyTimer(handle, 1);
    status |= FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0);
    if (reset_bitmode) status |= FT_SetBitMode(handle, 0, FT_BITMODE_RESET);
    // The MPSSE bit mode is set last, after the USB, timeout, latency and flow settings are in
    // place.
    status |= FT_SetBitMode(handle, 0, FT_BITMODE_MPSSE);
    CHECK_CHANNEL_STATUS(*this);
    synchronize_mpsse();
}

// Sends a bad opcode with the loopback on: the engine answers 0xFA and the opcode, which
// tells that it parses our commands from this byte on.
void FTDI2XXChannel::synchronize_mpsse() {
    set_loopback_mode(true);
    // The queue must be empty here so that any byte arriving next belongs to the answer.
    check_read_queue_is_empty();
    BYTE bad_opcode = mpsse_bad_opcode;
    write(&bad_opcode, 1);

    DWORD n = 0;
    // Stops as soon as bytes are queued or a queue query fails; after 1000 ms with neither, n
    // stays 0 and the handshake fails below.
    velk::poll_until(
        [&] {
            status = FT_GetQueueStatus(handle, &n);
            return n > 0 || status != FT_OK;
        },
        sync_poll_step_ms, sync_patience_ms);
    CHECK_CHANNEL_STATUS(*this);

    BYTE answer[8];
    // At most eight bytes are read, and none when nothing arrived.
    DWORD got = n > 0 ? raw_read(answer, std::min<DWORD>(n, sizeof answer)) : 0;
    bool found = false;
    // The pair may sit anywhere in what was read: {0x00, 0xFA, 0xAB} matches at i = 1.
    for (DWORD i = 0; i + 1 < got && !found; ++i) {
        found = answer[i] == mpsse_bad_opcode_answer && answer[i + 1] == mpsse_bad_opcode;
    }
    if (!found) throw std::string("Could not synchronize MPSSE");

    set_loopback_mode(false);
    // Turning loopback off must produce no answer, so the queue must again be empty.
    check_read_queue_is_empty();
}

void FTDI2XXChannel::set_loopback_mode(bool on) {
    LOG(TRACE) << (on ? "Enable GPIO loopback mode" : "Disable GPIO loopback mode");
    BYTE command = on ? mpsse_loopback_on : mpsse_loopback_off;
    write(&command, 1);
    CHECK_CHANNEL_STATUS(*this);
}

void FTDI2XXChannel::enable_clock(bool on) {
    // Sets all eight pins as the mask and does not store the result in status, so a failure here
    // is not reported.
    FT_SetBitMode(handle, 0xFF, on ? FT_BITMODE_SYNC_FIFO : FT_BITMODE_RESET);
    velk::sleep_ms(transfer_pause_ms);
}

void FTDI2XXChannel::set_mpsse_clock_divisor(uint16_t divisor) {
    // 60 MHz master clock (no divide-by-5), adaptive clocking off, three-phase clocking off.
    BYTE clock_setup[] = {0x8B, 0x97, 0x8D};
    write(clock_setup, sizeof clock_setup);
    // The divisor goes low byte first: 0x1234 is sent as 0x34, 0x12, and divisor 0 gives the 30
    // MHz named in the board header.
    BYTE set_divisor[] = {mpsse_set_divisor, static_cast<BYTE>(divisor & 0xFF),
                          static_cast<BYTE>(divisor >> 8)};
    write(set_divisor, sizeof set_divisor);
}

BYTE FTDI2XXChannel::get_gpio_low_byte() {
    LOG(DEBUG) << "Starting GPIO write read test";
    BYTE command = mpsse_read_low_byte;
    write(&command, 1);
    velk::sleep_ms(transfer_pause_ms);
    DWORD n = 0;
    status = FT_GetQueueStatus(handle, &n);
    // Exactly one byte must be waiting after the pause; on any other count the channel is reset
    // before throwing.
    if (n != 1) {
        reset();
        throw "Cannot read response from GPIO. Need to read " + std::to_string(n) + " bytes";
    }
    BYTE value = 0;
    DWORD got = raw_read(&value, 1);
    if (got != 1) {
        reset();
        throw "Cannot read response from GPIO. Got " + std::to_string(got) + " bytes";
    }
    CHECK_CHANNEL_STATUS(*this);
    return value;
}

void FTDI2XXChannel::write_gpio_high_byte(bool high) {
    // All eight high-byte pins are outputs, driven all high or all low.
    BYTE command[] = {mpsse_set_high_byte, static_cast<BYTE>(high ? 0xFF : 0x00), 0xFF};
    write(command, sizeof command);
}

void FTDI2XXChannel::set_gpio_high_byte(bool high) {
    // Checked first, so a channel whose last step failed throws rather than sending GPIO commands.
    CHECK_CHANNEL_STATUS(*this);
    write_gpio_high_byte(high);
}
