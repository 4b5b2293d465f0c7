/*
 * Serves one client socket of the daemon. run repeats serve_one, which reads a fixed header and
 * its payload, dispatches on the operation code and writes one reply header plus its payload.
 * Listing devices, opening one and control text need no handle. Every other operation looks its
 * handle up in handles_, which maps the handles this connection opened to an interface and
 * session; the destructor closes all of them. Device reads that wait for data poll abandoned, so
 * they stop when the client hangs up or the daemon stops.
 */
#include "daemon/connection.h"

#include <poll.h>

#include <cstring>

#include "daemon/control.h"
#include "daemon/socket_io.h"

namespace ksim {

namespace {

// Shared by all connections; the atomic increment gives concurrent connections distinct handles
// until the 32-bit counter wraps.
std::atomic<uint32_t> next_handle{1};

uint32_t new_handle() {
    uint32_t handle = next_handle++;
    // On a wrap, e.g. 0xFFFFFFFF then 0, the 0 is skipped and 1 is taken instead.
    if (handle == 0) handle = next_handle++;  // 0 is never a valid handle
    return handle;
}

// Wire arguments are 32 bits wide; a value too wide for a narrower device parameter is refused
// with kFtInvalidParameter rather than truncated.
bool fits(uint32_t value, uint32_t max) { return value <= max; }

}  // namespace

Connection::Connection(int fd, Emulator& emulator, const std::atomic<bool>& stopping)
    : fd_(fd), emulator_(emulator), stopping_(stopping) {}

Connection::~Connection() {
    // Releases every session this client still held, so a disconnect leaves none of its devices
    // open.
    for (const auto& [handle, open] : handles_) open.interface->close(open.session);
}

void Connection::run() {
    // stopping_ is only checked between requests; a read already waiting notices it through
    // abandoned.
    while (!stopping_ && serve_one()) {
    }
}

bool Connection::serve_one() {
    simwire::RequestHeader request{};
    // End of stream or a short header ends the connection without a reply.
    if (read_exact(fd_, &request, sizeof request) != ReadResult::kOk) return false;
    if (request.payload_len > simwire::kMaxPayload) {
        Reply refused;
        refused.status = kFtInvalidParameter;
        send(refused);
        return false;  // the payload cannot be skipped safely: the stream is lost
    }
    // payload_len was bounded by kMaxPayload above, so this allocation is bounded too.
    std::vector<uint8_t> payload(request.payload_len);
    if (read_exact(fd_, payload.data(), payload.size()) != ReadResult::kOk) return false;
    // A reply that cannot be written also ends the connection.
    return send(dispatch(request, payload));
}

Connection::Reply Connection::dispatch(const simwire::RequestHeader& request,
                                       const std::vector<uint8_t>& payload) {
    switch (request.op) {
        case simwire::kListDevices:
            return list_devices();
        case simwire::kOpen:
            return open_device(request.args[0]);
        case simwire::kControl: {
            const ControlAnswer answer =
                run_control(emulator_, std::string(payload.begin(), payload.end()));
            Reply reply;
            // Status 0 for success and 1 for refusal; the answer's text is the payload in both
            // cases.
            reply.status = answer.ok ? 0 : 1;
            reply.payload.assign(answer.text.begin(), answer.text.end());
            return reply;
        }
        default:
            return on_device(request, payload);
    }
}

// As the driver lists them: an open device carries the opened flag, and one that another
// program (another connection) holds shows neither its serial nor its description.
Connection::Reply Connection::list_devices() {
    const auto devices = emulator_.list_devices();
    Reply reply;
    // values[0] holds the count, and the payload holds the records back to back in the emulator's
    // order; open_device takes an index into this same order.
    reply.values[0] = static_cast<uint32_t>(devices.size());
    reply.payload.resize(devices.size() * sizeof(simwire::DeviceRecord));
    for (size_t i = 0; i < devices.size(); ++i) {
        simwire::DeviceRecord record = devices[i].record;
        if (devices[i].interface->state().open) {
            record.flags |= kFlagOpened;
            // The opened flag is set either way; only a device opened by another connection loses
            // its serial and description.
            if (!holds(devices[i].interface)) {
                std::memset(record.serial, 0, sizeof record.serial);
                std::memset(record.description, 0, sizeof record.description);
            }
        }
        std::memcpy(reply.payload.data() + i * sizeof record, &record, sizeof record);
    }
    return reply;
}

bool Connection::holds(const FtInterface* interface) const {
    for (const auto& [handle, open] : handles_)
        if (open.interface == interface) return true;
    return false;
}

Connection::Reply Connection::open_device(uint32_t index) {
    // The list is fetched again, so the index refers to its current order.
    const auto devices = emulator_.list_devices();
    Reply reply;
    if (index >= devices.size()) {
        reply.status = kFtDeviceNotFound;
        return reply;
    }
    uint64_t session = 0;
    // The interface's own open decides the status. Only kFtOk gets a handle, stored with the
    // session the interface returned.
    reply.status = devices[index].interface->open(session);
    if (reply.status == kFtOk) {
        const uint32_t handle = new_handle();
        handles_[handle] = {devices[index].interface, session};
        reply.values[0] = handle;
    }
    return reply;
}

Connection::Reply Connection::on_device(const simwire::RequestHeader& request,
                                        const std::vector<uint8_t>& payload) {
    Reply reply;
    const auto found = handles_.find(request.handle);
    if (found == handles_.end()) {
        // An unknown handle on one of the ops numbered kClose through kRead, or on kReadAhead, is
        // an invalid handle. Any other unrecognised op is reported as not supported.
        reply.status = (request.op >= simwire::kClose && request.op <= simwire::kRead) ||
                               request.op == simwire::kReadAhead
                           ? kFtInvalidHandle
                           : kFtNotSupported;
        return reply;
    }
    FtInterface& device = *found->second.interface;
    const uint64_t session = found->second.session;
    const uint32_t* a = request.args;
    switch (request.op) {
        case simwire::kClose:
            reply.status = device.close(session);
            // The handle is dropped even when close fails.
            handles_.erase(found);
            break;
        case simwire::kEeRead: {
            uint16_t product_id = 0;
            reply.status = device.ee_read(session, product_id);
            reply.values[0] = product_id;
            break;
        }
        case simwire::kResetDevice:
            reply.status = device.reset_device(session);
            break;
        case simwire::kSetBitMode:
            reply.status = fits(a[0], 0xFF) && fits(a[1], 0xFF)
                               ? device.set_bit_mode(session, static_cast<uint8_t>(a[0]),
                                                     static_cast<uint8_t>(a[1]))
                               : kFtInvalidParameter;
            break;
        case simwire::kSetUsbParameters:
            reply.status = device.set_usb_parameters(session, a[0], a[1]);
            break;
        case simwire::kSetChars:
            reply.status =
                fits(a[0], 0xFF) && fits(a[1], 0xFF) && fits(a[2], 0xFF) && fits(a[3], 0xFF)
                    ? device.set_chars(session, static_cast<uint8_t>(a[0]),
                                       static_cast<uint8_t>(a[1]), static_cast<uint8_t>(a[2]),
                                       static_cast<uint8_t>(a[3]))
                    : kFtInvalidParameter;
            break;
        case simwire::kSetTimeouts:
            reply.status = device.set_timeouts(session, a[0], a[1]);
            break;
        case simwire::kSetLatencyTimer:
            reply.status = fits(a[0], 0xFF)
                               ? device.set_latency_timer(session, static_cast<uint8_t>(a[0]))
                               : kFtInvalidParameter;
            break;
        case simwire::kSetFlowControl:
            reply.status = fits(a[0], 0xFFFF) && fits(a[1], 0xFF) && fits(a[2], 0xFF)
                               ? device.set_flow_control(session, static_cast<uint16_t>(a[0]),
                                                         static_cast<uint8_t>(a[1]),
                                                         static_cast<uint8_t>(a[2]))
                               : kFtInvalidParameter;
            break;
        case simwire::kGetQueueStatus:
            // The device writes the queued count into values[0].
            reply.status = device.queue_status(session, reply.values[0]);
            break;
        case simwire::kWrite:
            // The device reports the number of bytes written in values[0].
            reply.status = device.write(session, payload, reply.values[0]);
            break;
        case simwire::kRead:
            reply.status =
                a[0] <= simwire::kMaxPayload
                    ? device.read(session, a[0], reply.payload, [this] { return abandoned(); })
                    : kFtInvalidParameter;
            break;
        case simwire::kReadAhead:
            // Needs a[0] <= a[1] <= kMaxPayload. A read of exactly a[0] bytes is followed by
            // take_waiting with limit a[1] - a[0]. For example, a[0] = 4 and a[1] = 64: 4 bytes
            // are read, then 60 is passed as the limit.
            if (a[0] > a[1] || a[1] > simwire::kMaxPayload) {
                reply.status = kFtInvalidParameter;
                break;
            }
            reply.status =
                device.read(session, a[0], reply.payload, [this] { return abandoned(); });
            if (reply.status == kFtOk && reply.payload.size() == a[0])
                reply.status = device.take_waiting(session, a[1] - a[0], reply.payload);
            break;
        default:
            reply.status = kFtNotSupported;
            break;
    }
    return reply;
}

bool Connection::send(const Reply& reply) {
    simwire::ReplyHeader header{};
    header.status = reply.status;
    header.values[0] = reply.values[0];
    header.values[1] = reply.values[1];
    header.payload_len = static_cast<uint32_t>(reply.payload.size());
    // The header goes first, then the payload; either write failing makes send return false, which
    // ends the connection.
    return write_all(fd_, &header, sizeof header) &&
           write_all(fd_, reply.payload.data(), reply.payload.size());
}

bool Connection::abandoned() const {
    if (stopping_) return true;
    // A zero timeout makes this a check that does not block. It is true only on a peer hang-up, a
    // closed write side or an error; unread data alone does not count.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace ksim
