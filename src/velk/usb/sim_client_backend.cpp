// The D2XX operations served by a kstx-sim daemon over its Unix socket: each call is one
// request and one reply of the wire format, on one connection shared by the whole process.
// The emulator may fall silent (stopped, overloaded) as a device may: every call then ends on
// its own time, and the replies still owed are taken, in order, by the calls after it.
#include <easylogging++.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "velk/usb/d2xx_backends.h"
#include "velk/usb/fixed_text.h"
#include "velk/usb/sim_client_socket.h"
#include "velk/usb/wire/sim_wire.h"

namespace {

using Args = std::array<uint32_t, 4>;

FT_HANDLE to_handle(uint32_t value) {
    return reinterpret_cast<FT_HANDLE>(static_cast<uintptr_t>(value));
}

uint32_t from_handle(FT_HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

FT_DEVICE_LIST_INFO_NODE to_node(const simwire::DeviceRecord& record) {
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Flags = record.flags;
    node.Type = record.type;
    node.ID = record.id;
    node.LocId = record.locid;
    store_fixed_text(node.SerialNumber, fixed_text(record.serial));
    store_fixed_text(node.Description, fixed_text(record.description));
    return node;
}

constexpr const char* unplugged = "emulator: the board was unplugged";

class SimClientBackend : public D2xxBackend {
  public:
    explicit SimClientBackend(std::string socket_path) : path(std::move(socket_path)) {}
    SimClientBackend(const SimClientBackend&) = delete;
    SimClientBackend& operator=(const SimClientBackend&) = delete;

    FT_STATUS create_device_info_list(DWORD* count) override {
        *count = 0;
        Reply reply;
        FT_STATUS status = answer(simwire::kListDevices, 0, {}, reply);
        if (status != FT_OK) return status;
        const uint32_t listed_count = reply.header.values[0];
        if (reply.payload.size() != size_t{listed_count} * sizeof(simwire::DeviceRecord)) {
            return FT_IO_ERROR;
        }
        std::lock_guard<std::mutex> lock(mutex);
        listed.clear();
        for (uint32_t i = 0; i < listed_count; ++i) {
            simwire::DeviceRecord record;
            std::memcpy(&record, reply.payload.data() + i * sizeof record, sizeof record);
            listed.push_back(to_node(record));
        }
        *count = static_cast<DWORD>(listed.size());
        return FT_OK;
    }

    FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) override {
        std::lock_guard<std::mutex> lock(mutex);
        const DWORD n = std::min(*count, static_cast<DWORD>(listed.size()));
        std::copy_n(listed.begin(), n, list);
        *count = n;
        return FT_OK;
    }

    FT_STATUS open(int index, FT_HANDLE* handle) override {
        Reply reply;
        FT_STATUS status = answer(simwire::kOpen, 0, {static_cast<uint32_t>(index)}, reply);
        if (status == FT_OK) *handle = to_handle(reply.header.values[0]);
        return status;
    }

    FT_STATUS ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data) override {
        Reply reply;
        FT_STATUS status = answer(simwire::kEeRead, handle, {}, reply);
        if (status == FT_OK) data->ProductId = static_cast<WORD>(reply.header.values[0]);
        return status;
    }

    // Waits for every reply still owed, as the driver's close waits for the transfers in
    // flight: the last requests of a program (the DAQ stop, the clock off) have reached the
    // board when it ends.
    FT_STATUS close(FT_HANDLE handle) override {
        forget_ahead(handle);
        Reply reply;
        bool answered = false;
        return exchange(simwire::kClose, handle, {}, nullptr, 0, Wait::close, reply, answered);
    }

    FT_STATUS reset_device(FT_HANDLE handle) override {
        forget_ahead(handle);
        return simple(simwire::kResetDevice, handle, {});
    }

    FT_STATUS set_bit_mode(FT_HANDLE handle, BYTE mask, BYTE mode) override {
        forget_ahead(handle);
        return simple(simwire::kSetBitMode, handle, {mask, mode});
    }

    FT_STATUS set_usb_parameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) override {
        return simple(simwire::kSetUsbParameters, handle, {in_size, out_size});
    }

    FT_STATUS set_chars(FT_HANDLE handle, BYTE event_char, BYTE event_enable, BYTE error_char,
                        BYTE error_enable) override {
        return simple(simwire::kSetChars, handle,
                      {event_char, event_enable, error_char, error_enable});
    }

    // The time-outs bound the waits of this end as well; they count from the call on, as the
    // emulator applies them before any later request.
    FT_STATUS set_timeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) override {
        FT_STATUS status = simple(simwire::kSetTimeouts, handle, {read_ms, write_ms});
        if (status == FT_OK) {
            std::lock_guard<std::mutex> lock(mutex);
            Device& device = devices[handle];
            device.read_timeout_ms = read_ms;
            device.write_timeout_ms = write_ms;
        }
        return status;
    }

    FT_STATUS set_latency_timer(FT_HANDLE handle, BYTE ms) override {
        return simple(simwire::kSetLatencyTimer, handle, {ms});
    }

    FT_STATUS set_flow_control(FT_HANDLE handle, WORD flow, BYTE xon, BYTE xoff) override {
        return simple(simwire::kSetFlowControl, handle, {flow, xon, xoff});
    }

    // Without the emulator's answer the count is what this end holds, as a driver's count is
    // what it has received.
    FT_STATUS get_queue_status(FT_HANDLE handle, DWORD* bytes) override {
        *bytes = 0;
        Reply reply;
        bool answered = false;
        FT_STATUS status = exchange(simwire::kGetQueueStatus, handle, {}, nullptr, 0, Wait::control,
                                    reply, answered);
        if (status == FT_OK) *bytes = (answered ? reply.header.values[0] : 0) + ahead_count(handle);
        return status;
    }

    // A write whose answer is late counts as done: its bytes are on their way, in order, and
    // the emulator takes them before anything sent later.
    FT_STATUS write(FT_HANDLE handle, const BYTE* buffer, DWORD length, DWORD* written) override {
        *written = 0;
        // A longer buffer goes out in several writes, as with a driver that accepts less.
        const uint32_t sent = std::min(length, simwire::kMaxPayload);
        Reply reply;
        bool answered = false;
        FT_STATUS status =
            exchange(simwire::kWrite, handle, {}, buffer, sent, Wait::write, reply, answered);
        if (status == FT_OK) *written = answered ? std::min(reply.header.values[0], sent) : sent;
        return status;
    }

    // Returns what arrived when the read time-out ends, as a driver does; bytes of a reply that
    // comes later are kept for the next reads.
    FT_STATUS read(FT_HANDLE handle, BYTE* buffer, DWORD length, DWORD* read) override {
        *read = 0;
        DWORD got = take_ahead(handle, buffer, length);
        if (got == length) {
            *read = got;
            return FT_OK;
        }
        const uint32_t asked = std::min(length - got, simwire::kMaxPayload);
        // Streaming reads take what else is waiting along, as a driver keeps bulk transfers in
        // flight; short request-reply reads stay one exchange each.
        const bool streaming = length >= read_ahead_threshold;
        const uint32_t most = streaming ? std::max(asked, read_ahead_bytes) : asked;
        Reply reply;
        bool answered = false;
        FT_STATUS status = streaming ? exchange(simwire::kReadAhead, handle, {asked, most}, nullptr,
                                                0, Wait::read, reply, answered)
                                     : exchange(simwire::kRead, handle, {asked}, nullptr, 0,
                                                Wait::read, reply, answered);
        std::lock_guard<std::mutex> lock(mutex);
        if (reply.payload.size() > most) {
            reasons[handle] = "emulator: " + std::to_string(reply.payload.size()) +
                              " bytes for a read of at most " + std::to_string(most);
            return FT_IO_ERROR;
        }
        // Bytes of earlier replies that came on the way go first.
        std::deque<BYTE>& ahead = devices[handle].ahead;
        got += take_from(ahead, buffer + got, length - got);
        const size_t used = std::min<size_t>(length - got, reply.payload.size());
        std::copy_n(reply.payload.begin(), used, buffer + got);
        ahead.insert(ahead.end(), reply.payload.begin() + static_cast<std::ptrdiff_t>(used),
                     reply.payload.end());
        *read = got + static_cast<DWORD>(used);
        return status;
    }

    std::string last_error_text(FT_HANDLE handle) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (link == Link::unreachable || link == Link::broken) return link_reason;
        const auto it = reasons.find(handle);
        return it == reasons.end() ? "" : it->second;
    }

  private:
    enum class Link { untried, up, unreachable, broken };

    // How long a call waits for its reply. Reads and writes wait their own time-outs plus the
    // time the reply takes to come back, as with a device. The calls the emulator answers at
    // once wait control_patience_ms, or only the margin while it is behind with earlier replies.
    // All of these leave a late reply to a later call. Calls whose answer the caller cannot do
    // without wait answer_patience_ms, and a late answer there ends the connection.
    // A close waits answer_patience_ms for the replies still owed, but a late one leaves the
    // emulator to finish alone, as a device the driver could not reach.
    enum class Wait { read, write, control, close, answer };
    static constexpr unsigned reply_margin_ms = 50;
    static constexpr unsigned control_patience_ms = 1000;
    static constexpr unsigned answer_patience_ms = 5000;

    // Reads of at least this many bytes take up to read_ahead_bytes along.
    static constexpr DWORD read_ahead_threshold = 512;
    static constexpr uint32_t read_ahead_bytes = 256 * 1024;

    using Reply = SimSocket::Reply;

    // What this end keeps per handle (guarded by mutex).
    struct Device {
        DWORD read_timeout_ms = 0;  // 0: reads wait for ever, as the emulator's do
        DWORD write_timeout_ms = 0;
        // Bytes read ahead of the caller, and the count of the resets that emptied them.
        std::deque<BYTE> ahead;
        uint64_t resets = 0;
    };

    // A request whose reply has not come yet; the replies arrive in request order.
    struct Owed {
        FT_HANDLE handle;
        bool read;
        uint64_t resets;  // the handle's count when the request went out
    };

    static DWORD take_from(std::deque<BYTE>& queue, BYTE* buffer, DWORD length) {
        const DWORD n = std::min<DWORD>(length, static_cast<DWORD>(queue.size()));
        std::copy_n(queue.begin(), n, buffer);
        queue.erase(queue.begin(), queue.begin() + n);
        return n;
    }
    DWORD take_ahead(FT_HANDLE handle, BYTE* buffer, DWORD length) {
        std::lock_guard<std::mutex> lock(mutex);
        return take_from(devices[handle].ahead, buffer, length);
    }
    DWORD ahead_count(FT_HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<DWORD>(devices[handle].ahead.size());
    }
    // The chip's queue is emptied by a reset or a mode change: so are the bytes in flight,
    // those of replies still owed included.
    void forget_ahead(FT_HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex);
        Device& device = devices[handle];
        device.ahead.clear();
        ++device.resets;
    }

    FT_STATUS simple(simwire::Op op, FT_HANDLE handle, Args args) {
        Reply reply;
        bool answered = false;
        return exchange(op, handle, args, nullptr, 0, Wait::control, reply, answered);
    }

    FT_STATUS answer(simwire::Op op, FT_HANDLE handle, Args args, Reply& reply) {
        bool answered = false;
        return exchange(op, handle, args, nullptr, 0, Wait::answer, reply, answered);
    }

    // The deadline of a call's reply; the lock is held.
    SimSocket::Deadline deadline(Wait wait, FT_HANDLE handle) {
        const auto now = SimSocket::Clock::now();
        const auto after = [now](unsigned ms) { return now + std::chrono::milliseconds(ms); };
        const Device& device = devices[handle];
        switch (wait) {
            case Wait::read:
                if (device.read_timeout_ms == 0) return std::nullopt;
                return after(device.read_timeout_ms + reply_margin_ms);
            case Wait::write:
                if (device.write_timeout_ms == 0) return std::nullopt;
                return after(device.write_timeout_ms + reply_margin_ms);
            case Wait::control:
                return after(owed.empty() ? control_patience_ms : reply_margin_ms);
            case Wait::close:
            case Wait::answer:
                break;
        }
        return after(answer_patience_ms);
    }

    // One request and its reply. The status is the reply's, FT_OK when the reply is late
    // (answered false), FT_OTHER_ERROR when the emulator cannot be reached, FT_IO_ERROR when
    // the connection broke.
    FT_STATUS exchange(simwire::Op op, FT_HANDLE handle, Args args, const BYTE* payload,
                       uint32_t payload_len, Wait wait, Reply& reply, bool& answered) {
        answered = false;
        std::lock_guard<std::mutex> lock(mutex);
        if (link == Link::untried) connect_socket();
        if (link == Link::unreachable) return FT_OTHER_ERROR;
        if (link == Link::broken) return FT_IO_ERROR;

        simwire::RequestHeader request{};
        request.op = op;
        request.handle = from_handle(handle);
        std::copy(args.begin(), args.end(), request.args);
        request.payload_len = payload_len;
        const SimSocket::Deadline until = deadline(wait, handle);
        if (socket.send(request, payload, payload_len, until) != SimSocket::Result::done) {
            return lose_connection(socket.failure());
        }
        owed.push_back({handle, wait == Wait::read, devices[handle].resets});
        while (!owed.empty()) {
            Reply incoming;
            const SimSocket::Result result = socket.receive(incoming, until);
            if (result == SimSocket::Result::failed) return lose_connection(socket.failure());
            if (result == SimSocket::Result::late) break;
            const Owed settled = owed.front();
            owed.pop_front();
            if (owed.empty()) {
                reply = std::move(incoming);
            } else {
                settle(settled, incoming);
            }
        }
        if (!owed.empty()) {
            if (wait == Wait::answer) {
                return lose_connection("no answer within " + std::to_string(answer_patience_ms) +
                                       " ms");
            }
            if (owed.size() == 1) {
                LOG(DEBUG) << "The board emulator at " << path
                           << " is late with its replies; later calls take them";
            }
            return FT_OK;
        }
        answered = true;
        return status_of(handle, reply);
    }

    // The late reply of an earlier call: its status explains the next failure, and the bytes
    // of a read join those read ahead unless a reset emptied the queue since.
    void settle(const Owed& call, const Reply& reply) {
        status_of(call.handle, reply);
        Device& device = devices[call.handle];
        if (!call.read || call.resets != device.resets) return;
        device.ahead.insert(device.ahead.end(), reply.payload.begin(), reply.payload.end());
    }

    // The emulator fails the calls of a session that ended, as the driver those of a device
    // that went away; other refusals come without a reason. The lock is held.
    FT_STATUS status_of(FT_HANDLE handle, const Reply& reply) {
        const auto status = static_cast<FT_STATUS>(reply.header.status);
        if (status != FT_OK) reasons[handle] = status == FT_IO_ERROR ? unplugged : "";
        return status;
    }

    void connect_socket() {
        const int error = socket.connect(path);
        if (error == 0) {
            link = Link::up;
            return;
        }
        link = Link::unreachable;
        link_reason = "emulator: cannot reach " + path + ": " + std::strerror(error);
        LOG(ERROR) << "Cannot reach the board emulator at " << path << ": " << std::strerror(error);
    }

    FT_STATUS lose_connection(const std::string& reason) {
        LOG(ERROR) << "Lost the connection to the board emulator at " << path << ": " << reason;
        socket.close();
        owed.clear();
        link = Link::broken;
        link_reason = "emulator: lost the connection: " + reason;
        return FT_IO_ERROR;
    }

    std::mutex mutex;
    std::string path;
    SimSocket socket;
    Link link = Link::untried;
    std::vector<FT_DEVICE_LIST_INFO_NODE> listed;
    std::map<FT_HANDLE, Device> devices;
    std::deque<Owed> owed;
    // Why the last failed call of each handle failed, and why the link is down (guarded by
    // mutex).
    std::map<FT_HANDLE, std::string> reasons;
    std::string link_reason;
};

}  // namespace

std::unique_ptr<D2xxBackend> make_sim_backend(const std::string& socket_path) {
    return std::make_unique<SimClientBackend>(socket_path);
}
