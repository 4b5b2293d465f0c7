// The D2XX status codes the emulated FTDI chip answers with. The emulator keeps its own copy of
// the few codes it needs, so that it shares nothing with the tool beyond the wire format.
#pragma once

#include <cstdint>

namespace ksim {

enum FtStatus : uint32_t {
    kFtOk = 0,
    kFtInvalidHandle = 1,
    kFtDeviceNotFound = 2,
    kFtDeviceNotOpened = 3,
    kFtIoError = 4,
    kFtInvalidParameter = 6,
    kFtNotSupported = 17,
};

// FTDI product ids and device types, as the D2XX driver reports them.
constexpr uint16_t kFtdiVendorId = 0x0403;
constexpr uint16_t kFt2232ProductId = 0x6010;
constexpr uint16_t kFt232rProductId = 0x6001;
constexpr uint32_t kTypeFt232r = 5;
constexpr uint32_t kTypeFt2232h = 6;
constexpr uint32_t kFlagOpened = 1;
constexpr uint32_t kFlagHighSpeed = 2;

// Bit modes of FT_SetBitMode that the emulated boards react to.
constexpr uint8_t kModeReset = 0x00;
constexpr uint8_t kModeMpsse = 0x02;
constexpr uint8_t kModeSyncFifo = 0x40;

}  // namespace ksim
