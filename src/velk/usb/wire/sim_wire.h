// Wire format between the tool's emulator backend and kstx-sim, over a Unix stream socket.
// This header is the only code the tool and the emulator share, so neither side can hide the
// other's mistakes. Every message is a fixed header followed by payload_len bytes. The client
// sends one request and reads exactly one reply; both ends run on the same host, so integers
// travel in host byte order.
#pragma once

#include <cstdint>

namespace simwire {

enum Op : uint16_t {
    kListDevices = 1,       // reply payload: values[0] x DeviceRecord
    kOpen = 2,              // args[0] = device index; reply values[0] = handle
    kClose = 3,             // handle
    kEeRead = 4,            // handle; reply values[0] = product id
    kResetDevice = 5,       // handle
    kSetBitMode = 6,        // handle, args[0] = mask, args[1] = mode
    kSetUsbParameters = 7,  // handle, args[0] = in size, args[1] = out size
    kSetChars = 8,          // handle, args[0..3] = the four characters and enables
    kSetTimeouts = 9,       // handle, args[0] = read ms, args[1] = write ms
    kSetLatencyTimer = 10,  // handle, args[0] = ms
    kSetFlowControl = 11,   // handle, args[0] = flow, args[1] = xon, args[2] = xoff
    kGetQueueStatus = 12,   // handle; reply values[0] = bytes waiting
    kWrite = 13,            // handle, payload = bytes; reply values[0] = bytes accepted
    kRead = 14,             // handle, args[0] = length; reply payload = bytes read
    kControl = 15,          // payload = one text command; reply payload = text answer
    // handle, args[0] = length, args[1] = most; reply payload = what kRead of length returns,
    // followed by up to most - length further bytes already waiting: bytes the driver holds in
    // flight for the next reads, so a stream of reads needs no round trip each.
    kReadAhead = 16,
};

struct RequestHeader {
    uint16_t op;
    uint16_t reserved;
    uint32_t handle;
    uint32_t args[4];
    uint32_t payload_len;
};

struct ReplyHeader {
    uint32_t status;  // a D2XX status code (0 = OK); for kControl 0 = done, 1 = refused
    uint32_t values[2];
    uint32_t payload_len;
};

struct DeviceRecord {
    uint32_t flags;
    uint32_t type;
    uint32_t id;  // vendor id << 16 | product id, as the D2XX driver reports it
    uint32_t locid;
    char serial[16];
    char description[64];
};

// Bounds that keep a malformed peer from making the other side allocate without limit.
constexpr uint32_t kMaxPayload = 16u << 20;

}  // namespace simwire
