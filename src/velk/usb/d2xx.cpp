/*
 * Routes every FT_ call to one process-wide D2xxBackend held in a function-local slot. The first
 * call through d2xx_backend() fills the slot from the environment: the value of KSTX_SIM is handed
 * to make_sim_backend as its socket path, and without it libftdi1 is used. install_d2xx_backend
 * swaps the slot, so a backend installed before the first FT_ call is the one every later call
 * reaches.
 */
#include "velk/usb/d2xx.h"

#include <cstdlib>

#include "velk/usb/d2xx_backends.h"

namespace {

// A function-local static is built on its first call, so the slot exists whenever any code reaches
// it, and it holds null until a backend is chosen or installed.
std::unique_ptr<D2xxBackend>& backend_slot() {
    static std::unique_ptr<D2xxBackend> slot;
    return slot;
}

}  // namespace

std::string ft_status_name(FT_STATUS status) {
    static const char* const names[] = {
        "",
        "FT_INVALID_HANDLE",
        "FT_DEVICE_NOT_FOUND",
        "FT_DEVICE_NOT_OPENED",
        "FT_IO_ERROR",
        "FT_INSUFFICIENT_RESOURCES",
        "FT_INVALID_PARAMETER",
        "FT_INVALID_BAUD_RATE",
        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
        "FT_FAILED_TO_WRITE_DEVICE",
        "FT_EEPROM_READ_FAILED",
        "FT_EEPROM_WRITE_FAILED",
        "FT_EEPROM_ERASE_FAILED",
        "FT_EEPROM_NOT_PRESENT",
        "FT_EEPROM_NOT_PROGRAMMED",
        "FT_INVALID_ARGS",
        "FT_NOT_SUPPORTED",
        "FT_OTHER_ERROR",
    };
    // The table is indexed by the code itself, so a code outside 0..18 would read past its end;
    // status 3 gives "FT_DEVICE_NOT_OPENED" and status 0 the empty first entry.
    if (status < 0 || status > FT_OTHER_ERROR) return "";
    return names[status];
}

void throw_ft_error(FT_STATUS status, const std::string& message, const std::string& reason) {
    // Example: status 2 with message "No list" and reason "busy" throws "No list:
    // FT_DEVICE_NOT_FOUND (busy)".
    std::string text = message + ": " + ft_status_name(status);
    if (!reason.empty()) text += " (" + reason + ")";
    throw text;
}

D2xxBackend& d2xx_backend() {
    auto& slot = backend_slot();
    // Chosen once only: later calls reuse the slot even if KSTX_SIM changes afterwards.
    if (!slot) {
        const char* sim = std::getenv("KSTX_SIM");
        slot = sim ? make_sim_backend(sim) : make_libftdi_backend();
    }
    return *slot;
}

std::unique_ptr<D2xxBackend> install_d2xx_backend(std::unique_ptr<D2xxBackend> backend) {
    // After the swap, backend holds what the slot held before, null when none had been chosen yet;
    // installing null makes the next call choose from the environment again.
    std::swap(backend_slot(), backend);
    return backend;
}

FT_STATUS FT_CreateDeviceInfoList(DWORD* count) {
    return d2xx_backend().create_device_info_list(count);
}
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) {
    return d2xx_backend().get_device_info_list(list, count);
}
FT_STATUS FT_Open(int index, FT_HANDLE* handle) { return d2xx_backend().open(index, handle); }
FT_STATUS FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    return d2xx_backend().ee_read(handle, data);
}
FT_STATUS FT_Close(FT_HANDLE handle) { return d2xx_backend().close(handle); }
FT_STATUS FT_ResetDevice(FT_HANDLE handle) { return d2xx_backend().reset_device(handle); }
FT_STATUS FT_SetBitMode(FT_HANDLE handle, BYTE mask, BYTE mode) {
    return d2xx_backend().set_bit_mode(handle, mask, mode);
}
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) {
    return d2xx_backend().set_usb_parameters(handle, in_size, out_size);
}
FT_STATUS FT_SetChars(FT_HANDLE handle, BYTE event_char, BYTE event_enable, BYTE error_char,
                      BYTE error_enable) {
    return d2xx_backend().set_chars(handle, event_char, event_enable, error_char, error_enable);
}
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) {
    return d2xx_backend().set_timeouts(handle, read_ms, write_ms);
}
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, BYTE ms) {
    return d2xx_backend().set_latency_timer(handle, ms);
}
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, WORD flow, BYTE xon, BYTE xoff) {
    return d2xx_backend().set_flow_control(handle, flow, xon, xoff);
}
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* bytes) {
    return d2xx_backend().get_queue_status(handle, bytes);
}
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD length, DWORD* written) {
    return d2xx_backend().write(handle, static_cast<const BYTE*>(buffer), length, written);
}
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD length, DWORD* read) {
    return d2xx_backend().read(handle, static_cast<BYTE*>(buffer), length, read);
}

std::string FT_GetLastErrorText(FT_HANDLE handle) { return d2xx_backend().last_error_text(handle); }
