/*
 * Implements the scripted D2XX backend declared in fake_d2xx.h. Each call goes through record,
 * which appends a text entry to calls and looks up a scripted failure status and reason by call
 * name, so a test can make any call fail. Open hands out handles that encode the device index plus
 * one, and the handle-taking calls decode them back into indices. Write and Read each consume one
 * entry from their limit queues per call: Write appends the accepted bytes to written and passes
 * them to on_write, and Read drains rx. FakeD2xxScope installs the fake as the process backend and
 * sends sleeps into a shared list until the scope is destroyed.
 */
#include "fake_d2xx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "velk/util/sleep.h"

namespace {

// Lower-case hex with no prefix or padding, so 64 becomes "40" and log entries read like
// "SetBitMode ff 40".
std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Reverses open's encoding of handle = index + 1: handle 1 gives index 0, and a null handle gives
// -1, which ee_read rejects as out of range.
int index_of(FT_HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1; }

}  // namespace

// Matches on the prefix only, so "Write" counts every Write entry whatever sizes it logged.
int FakeD2xx::count_calls(const std::string& prefix) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.compare(0, prefix.size(), prefix) == 0;
    }));
}

// The entry is logged even when the call fails. A scripted failure sets last_error to its reason,
// or to empty when no reason is scripted. A successful call leaves last_error as an earlier
// failure set it.
FT_STATUS FakeD2xx::record(const std::string& name, const std::string& entry) {
    calls.push_back(entry);
    auto it = failures.find(name);
    if (it == failures.end()) return FT_OK;
    auto reason = reasons.find(name);
    last_error = reason == reasons.end() ? "" : reason->second;
    return it->second;
}

FT_STATUS FakeD2xx::create_device_info_list(DWORD* count) {
    *count = static_cast<DWORD>(devices.size());
    // The count is written before record runs, so a scripted failure still reports the number of
    // devices.
    return record("CreateDeviceInfoList", "CreateDeviceInfoList");
}

FT_STATUS FakeD2xx::get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) {
    // The status is recorded first, but the list is filled regardless. *count is the capacity on
    // entry and the number filled on exit: a capacity of 5 with 2 devices gives 2.
    FT_STATUS st = record("GetDeviceInfoList", "GetDeviceInfoList");
    *count = std::min<DWORD>(*count, static_cast<DWORD>(devices.size()));
    for (DWORD i = 0; i < *count; ++i) {
        FT_DEVICE_LIST_INFO_NODE node{};
        node.Flags = devices[i].flags;
        node.Type = 6;
        node.ID = (0x0403u << 16) | devices[i].product_id;
        node.LocId = devices[i].locid;
        // The node is zero-initialised and strncpy copies at most size - 1 bytes, so an over-long
        // serial is cut but still terminated.
        std::strncpy(node.SerialNumber, devices[i].serial.c_str(), sizeof node.SerialNumber - 1);
        std::strncpy(node.Description, devices[i].description.c_str(), sizeof node.Description - 1);
        list[i] = node;
    }
    return st;
}

FT_STATUS FakeD2xx::open(int index, FT_HANDLE* handle) {
    // A device's own open_status takes precedence over any scripted failure, and in that case no
    // handle is written. An out-of-range index still gets a handle; ee_read rejects it later.
    const FT_STATUS st = record("Open", "Open " + std::to_string(index));
    if (index >= 0 && static_cast<size_t>(index) < devices.size() &&
        devices[static_cast<size_t>(index)].open_status != FT_OK) {
        return devices[static_cast<size_t>(index)].open_status;
    }
    *handle = reinterpret_cast<FT_HANDLE>(static_cast<intptr_t>(index + 1));
    return st;
}

FT_STATUS FakeD2xx::ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    int i = index_of(handle);
    FT_STATUS st = record("EE_Read", "EE_Read " + std::to_string(i));
    // An unknown handle is logged first and then answered with FT_INVALID_HANDLE.
    if (i < 0 || i >= static_cast<int>(devices.size())) return FT_INVALID_HANDLE;
    data->ProductId = devices[i].product_id;
    // ProductId is filled in either way. A scripted EE_Read failure takes precedence over the
    // device's ee_status.
    return st != FT_OK ? st : devices[i].ee_status;
}

FT_STATUS FakeD2xx::close(FT_HANDLE handle) {
    // Only logs the decoded index; the device's state does not change.
    return record("Close", "Close " + std::to_string(index_of(handle)));
}

FT_STATUS FakeD2xx::reset_device(FT_HANDLE) { return record("ResetDevice", "ResetDevice"); }

FT_STATUS FakeD2xx::set_bit_mode(FT_HANDLE, BYTE mask, BYTE mode) {
    return record("SetBitMode", "SetBitMode " + hex(mask) + " " + hex(mode));
}

FT_STATUS FakeD2xx::set_usb_parameters(FT_HANDLE, DWORD in_size, DWORD out_size) {
    return record("SetUSBParameters",
                  "SetUSBParameters " + std::to_string(in_size) + " " + std::to_string(out_size));
}

FT_STATUS FakeD2xx::set_chars(FT_HANDLE, BYTE a, BYTE b, BYTE c, BYTE d) {
    return record("SetChars", "SetChars " + hex(a) + " " + hex(b) + " " + hex(c) + " " + hex(d));
}

FT_STATUS FakeD2xx::set_timeouts(FT_HANDLE, DWORD read_ms, DWORD write_ms) {
    return record("SetTimeouts",
                  "SetTimeouts " + std::to_string(read_ms) + " " + std::to_string(write_ms));
}

FT_STATUS FakeD2xx::set_latency_timer(FT_HANDLE, BYTE ms) {
    return record("SetLatencyTimer", "SetLatencyTimer " + std::to_string(ms));
}

FT_STATUS FakeD2xx::set_flow_control(FT_HANDLE, WORD flow, BYTE xon, BYTE xoff) {
    return record("SetFlowControl",
                  "SetFlowControl " + hex(flow) + " " + hex(xon) + " " + hex(xoff));
}

// The queue depth is the number of bytes left in rx, and the log entry repeats it.
FT_STATUS FakeD2xx::get_queue_status(FT_HANDLE, DWORD* bytes) {
    *bytes = static_cast<DWORD>(rx.size());
    return record("GetQueueStatus", "GetQueueStatus " + std::to_string(rx.size()));
}

FT_STATUS FakeD2xx::write(FT_HANDLE, const BYTE* buffer, DWORD length, DWORD* written_out) {
    // Each Write pops one limit, whether it then succeeds or fails. Once the queue is empty, all
    // bytes are accepted. With limits {3}, a 5-byte Write logs "Write 3/5" and stores 3 bytes; the
    // next 2-byte Write logs "Write 2/2".
    DWORD n = length;
    if (!write_limits.empty()) {
        n = std::min(n, write_limits.front());
        write_limits.pop_front();
    }
    FT_STATUS st = record("Write", "Write " + std::to_string(n) + "/" + std::to_string(length));
    *written_out = st == FT_OK ? n : 0;
    if (st != FT_OK) return st;
    std::vector<BYTE> bytes(buffer, buffer + n);
    written.insert(written.end(), bytes.begin(), bytes.end());
    // Runs after the bytes are appended, so the callback can queue a reply in rx for the next
    // Read.
    if (on_write) on_write(bytes);
    return FT_OK;
}

FT_STATUS FakeD2xx::read(FT_HANDLE, BYTE* buffer, DWORD length, DWORD* read_out) {
    // n is bounded by the request, by what rx holds and by the next limit, which is popped even
    // when rx is empty. With 4 bytes queued, a limit of 1 and a length of 10, the entry is "Read
    // 1/10".
    DWORD n = std::min<DWORD>(length, static_cast<DWORD>(rx.size()));
    if (!read_limits.empty()) {
        n = std::min(n, read_limits.front());
        read_limits.pop_front();
    }
    FT_STATUS st = record("Read", "Read " + std::to_string(n) + "/" + std::to_string(length));
    // On a scripted failure the log still shows the computed n, but no byte leaves rx.
    if (st != FT_OK) n = 0;
    for (DWORD i = 0; i < n; ++i) {
        buffer[i] = rx.front();
        rx.pop_front();
    }
    *read_out = n;
    return st;
}

// Returns the reason left by the most recent failing call, or what it was set to before.
std::string FakeD2xx::last_error_text(FT_HANDLE) { return last_error; }

// The lambda copies the shared pointer, so the list lives as long as the hook does. fake_ is taken
// before ownership moves into the backend slot.
FakeD2xxScope::FakeD2xxScope() : sleeps_(std::make_shared<std::vector<unsigned>>()) {
    auto fake = std::make_unique<FakeD2xx>();
    fake_ = fake.get();
    previous_ = install_d2xx_backend(std::move(fake));
    auto sleeps = sleeps_;
    velk::set_sleep_hook([sleeps](unsigned ms) { sleeps->push_back(ms); });
}

// The hook is cleared first. Reinstalling the previous backend returns the fake, which is dropped
// here, so references from fake() must not be used after the scope ends.
FakeD2xxScope::~FakeD2xxScope() {
    velk::set_sleep_hook(nullptr);
    install_d2xx_backend(std::move(previous_));
}
