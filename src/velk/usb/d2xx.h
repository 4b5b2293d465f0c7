// The FTDI D2XX operations the channel and board code rely on, declared in our own words.
// One backend serves them for the whole process: libftdi1 for real boards, or the emulator
// client when KSTX_SIM names a kstx-sim socket. Unit tests install a scripted backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using FT_HANDLE = void*;
using FT_STATUS = int;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
};

constexpr WORD FT_FLOW_RTS_CTS = 0x0100;

constexpr BYTE FT_BITMODE_RESET = 0x00;
constexpr BYTE FT_BITMODE_MPSSE = 0x02;
constexpr BYTE FT_BITMODE_SYNC_FIFO = 0x40;

constexpr WORD FT2232_PRODUCT_ID = 0x6010;

struct FT_DEVICE_LIST_INFO_NODE {
    DWORD Flags;
    DWORD Type;
    DWORD ID;
    DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
};

struct FT_PROGRAM_DATA {
    DWORD Signature1;  // 0x00000000
    DWORD Signature2;  // 0xFFFFFFFF
    DWORD Version;
    WORD VendorId;
    WORD ProductId;
    char* Manufacturer;    // 32 bytes
    char* ManufacturerId;  // 16 bytes
    char* Description;     // 64 bytes
    char* SerialNumber;    // 16 bytes
};

// Name of a D2XX status code, empty for 0 and for codes above 18.
std::string ft_status_name(FT_STATUS status);

// Throws the std::string message + ": " + the status name, then " (" reason ")" when the
// reason is not empty.
[[noreturn]] void throw_ft_error(FT_STATUS status, const std::string& message,
                                 const std::string& reason = "");

FT_STATUS FT_CreateDeviceInfoList(DWORD* count);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count);
FT_STATUS FT_Open(int index, FT_HANDLE* handle);
FT_STATUS FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_SetBitMode(FT_HANDLE handle, BYTE mask, BYTE mode);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size);
FT_STATUS FT_SetChars(FT_HANDLE handle, BYTE event_char, BYTE event_enable, BYTE error_char,
                      BYTE error_enable);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, BYTE ms);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, WORD flow, BYTE xon, BYTE xoff);
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* bytes);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD length, DWORD* written);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD length, DWORD* read);
// Why the last failed operation on handle failed, in the backend's words (for example
// "libusb: LIBUSB_ERROR_NO_DEVICE"); empty when the backend has no reason to give.
std::string FT_GetLastErrorText(FT_HANDLE handle);

// What serves the FT_ functions above. Handles are the backend's own.
class D2xxBackend {
  public:
    virtual ~D2xxBackend() = default;
    virtual FT_STATUS create_device_info_list(DWORD* count) = 0;
    virtual FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) = 0;
    virtual FT_STATUS open(int index, FT_HANDLE* handle) = 0;
    virtual FT_STATUS ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data) = 0;
    virtual FT_STATUS close(FT_HANDLE handle) = 0;
    virtual FT_STATUS reset_device(FT_HANDLE handle) = 0;
    virtual FT_STATUS set_bit_mode(FT_HANDLE handle, BYTE mask, BYTE mode) = 0;
    virtual FT_STATUS set_usb_parameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) = 0;
    virtual FT_STATUS set_chars(FT_HANDLE handle, BYTE event_char, BYTE event_enable,
                                BYTE error_char, BYTE error_enable) = 0;
    virtual FT_STATUS set_timeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) = 0;
    virtual FT_STATUS set_latency_timer(FT_HANDLE handle, BYTE ms) = 0;
    virtual FT_STATUS set_flow_control(FT_HANDLE handle, WORD flow, BYTE xon, BYTE xoff) = 0;
    virtual FT_STATUS get_queue_status(FT_HANDLE handle, DWORD* bytes) = 0;
    virtual FT_STATUS write(FT_HANDLE handle, const BYTE* buffer, DWORD length, DWORD* written) = 0;
    virtual FT_STATUS read(FT_HANDLE handle, BYTE* buffer, DWORD length, DWORD* read) = 0;
    virtual std::string last_error_text(FT_HANDLE handle) = 0;
};

// The process backend, chosen on first use: the emulator client when KSTX_SIM is set,
// libftdi1 otherwise. Never falls back from one to the other.
D2xxBackend& d2xx_backend();

// Replaces the process backend (unit tests); returns the previous one.
std::unique_ptr<D2xxBackend> install_d2xx_backend(std::unique_ptr<D2xxBackend> backend);
