// The D2XX operations served by a kstx-sim daemon over its Unix socket: each call is one
// request and one reply of the wire format, on one connection shared by the whole process.
#include <easylogging++.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "velk/usb/d2xx_backends.h"
#include "velk/usb/fixed_text.h"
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

// Sends all of len bytes; false with errno set when the connection failed.
bool send_all(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly len bytes; false when the connection failed (errno 0 when the peer closed).
bool receive_all(int fd, void* data, size_t len) {
    auto* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

constexpr const char* unplugged = "emulator: the board was unplugged";

// Why the last send or receive failed.
std::string connection_error() {
    return errno == 0 ? "closed by the emulator" : std::strerror(errno);
}

class SimClientBackend : public D2xxBackend {
  public:
    explicit SimClientBackend(std::string socket_path) : path(std::move(socket_path)) {}
    ~SimClientBackend() override {
        if (fd >= 0) ::close(fd);
    }
    SimClientBackend(const SimClientBackend&) = delete;
    SimClientBackend& operator=(const SimClientBackend&) = delete;

    FT_STATUS create_device_info_list(DWORD* count) override {
        *count = 0;
        Reply reply;
        FT_STATUS status = exchange(simwire::kListDevices, 0, {}, nullptr, 0, reply);
        if (status != FT_OK) return status;
        const uint32_t listed_count = reply.header.values[0];
        if (reply.payload.size() != size_t{listed_count} * sizeof(simwire::DeviceRecord)) {
            return FT_IO_ERROR;
        }
        std::lock_guard<std::mutex> lock(mutex);
        devices.clear();
        for (uint32_t i = 0; i < listed_count; ++i) {
            simwire::DeviceRecord record;
            std::memcpy(&record, reply.payload.data() + i * sizeof record, sizeof record);
            devices.push_back(to_node(record));
        }
        *count = static_cast<DWORD>(devices.size());
        return FT_OK;
    }

    FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) override {
        std::lock_guard<std::mutex> lock(mutex);
        const DWORD n = std::min(*count, static_cast<DWORD>(devices.size()));
        std::copy_n(devices.begin(), n, list);
        *count = n;
        return FT_OK;
    }

    FT_STATUS open(int index, FT_HANDLE* handle) override {
        Reply reply;
        FT_STATUS status =
            exchange(simwire::kOpen, 0, {static_cast<uint32_t>(index)}, nullptr, 0, reply);
        if (status == FT_OK) *handle = to_handle(reply.header.values[0]);
        return status;
    }

    FT_STATUS ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data) override {
        Reply reply;
        FT_STATUS status = exchange(simwire::kEeRead, handle, {}, nullptr, 0, reply);
        if (status == FT_OK) data->ProductId = static_cast<WORD>(reply.header.values[0]);
        return status;
    }

    FT_STATUS close(FT_HANDLE handle) override {
        forget_ahead(handle);
        return simple(simwire::kClose, handle, {});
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

    FT_STATUS set_timeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) override {
        return simple(simwire::kSetTimeouts, handle, {read_ms, write_ms});
    }

    FT_STATUS set_latency_timer(FT_HANDLE handle, BYTE ms) override {
        return simple(simwire::kSetLatencyTimer, handle, {ms});
    }

    FT_STATUS set_flow_control(FT_HANDLE handle, WORD flow, BYTE xon, BYTE xoff) override {
        return simple(simwire::kSetFlowControl, handle, {flow, xon, xoff});
    }

    FT_STATUS get_queue_status(FT_HANDLE handle, DWORD* bytes) override {
        *bytes = 0;
        Reply reply;
        FT_STATUS status = exchange(simwire::kGetQueueStatus, handle, {}, nullptr, 0, reply);
        if (status == FT_OK) *bytes = reply.header.values[0] + ahead_count(handle);
        return status;
    }

    FT_STATUS write(FT_HANDLE handle, const BYTE* buffer, DWORD length, DWORD* written) override {
        *written = 0;
        // A longer buffer goes out in several writes, as with a driver that accepts less.
        const uint32_t sent = std::min(length, simwire::kMaxPayload);
        Reply reply;
        FT_STATUS status = exchange(simwire::kWrite, handle, {}, buffer, sent, reply);
        if (status == FT_OK) *written = std::min(reply.header.values[0], sent);
        return status;
    }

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
        FT_STATUS status =
            streaming ? exchange(simwire::kReadAhead, handle, {asked, most}, nullptr, 0, reply)
                      : exchange(simwire::kRead, handle, {asked}, nullptr, 0, reply);
        if (reply.payload.size() > most) {
            std::lock_guard<std::mutex> lock(mutex);
            reasons[handle] = "emulator: " + std::to_string(reply.payload.size()) +
                              " bytes for a read of at most " + std::to_string(most);
            return FT_IO_ERROR;
        }
        const size_t used = std::min<size_t>(asked, reply.payload.size());
        std::copy_n(reply.payload.begin(), used, buffer + got);
        if (reply.payload.size() > used) {
            std::lock_guard<std::mutex> lock(mutex);
            std::deque<BYTE>& queue = ahead[handle];
            queue.insert(queue.end(), reply.payload.begin() + static_cast<std::ptrdiff_t>(used),
                         reply.payload.end());
        }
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

    // Reads of at least this many bytes take up to read_ahead_bytes along.
    static constexpr DWORD read_ahead_threshold = 512;
    static constexpr uint32_t read_ahead_bytes = 256 * 1024;

    DWORD take_ahead(FT_HANDLE handle, BYTE* buffer, DWORD length) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = ahead.find(handle);
        if (it == ahead.end()) return 0;
        const DWORD n = std::min<DWORD>(length, static_cast<DWORD>(it->second.size()));
        std::copy_n(it->second.begin(), n, buffer);
        it->second.erase(it->second.begin(), it->second.begin() + n);
        return n;
    }
    DWORD ahead_count(FT_HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = ahead.find(handle);
        return it == ahead.end() ? 0 : static_cast<DWORD>(it->second.size());
    }
    // The chip's queue is emptied by a reset or a mode change: so are the bytes in flight.
    void forget_ahead(FT_HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex);
        ahead.erase(handle);
    }

    struct Reply {
        simwire::ReplyHeader header{};
        std::vector<BYTE> payload;
    };

    FT_STATUS simple(simwire::Op op, FT_HANDLE handle, Args args) {
        Reply reply;
        return exchange(op, handle, args, nullptr, 0, reply);
    }

    // One request and its reply. The status is the reply's, or FT_OTHER_ERROR when the
    // emulator cannot be reached, FT_IO_ERROR when the connection broke.
    FT_STATUS exchange(simwire::Op op, FT_HANDLE handle, Args args, const BYTE* payload,
                       uint32_t payload_len, Reply& reply) {
        std::lock_guard<std::mutex> lock(mutex);
        if (link == Link::untried) connect_socket();
        if (link == Link::unreachable) return FT_OTHER_ERROR;
        if (link == Link::broken) return FT_IO_ERROR;

        simwire::RequestHeader request{};
        request.op = op;
        request.handle = from_handle(handle);
        std::copy(args.begin(), args.end(), request.args);
        request.payload_len = payload_len;
        if (!send_all(fd, &request, sizeof request) || !send_all(fd, payload, payload_len) ||
            !receive_all(fd, &reply.header, sizeof reply.header)) {
            return lose_connection(connection_error());
        }
        if (reply.header.payload_len > simwire::kMaxPayload) {
            return lose_connection("reply of " + std::to_string(reply.header.payload_len) +
                                   " bytes");
        }
        reply.payload.resize(reply.header.payload_len);
        if (!receive_all(fd, reply.payload.data(), reply.payload.size())) {
            return lose_connection(connection_error());
        }
        const auto status = static_cast<FT_STATUS>(reply.header.status);
        // The emulator fails the calls of a session that ended, as the driver those of a
        // device that went away; other refusals come without a reason.
        if (status != FT_OK) reasons[handle] = status == FT_IO_ERROR ? unplugged : "";
        return status;
    }

    void connect_socket() {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        int error = 0;
        if (fd < 0) {
            error = errno;
        } else if (path.size() >= sizeof address.sun_path) {
            error = ENAMETOOLONG;
        } else {
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                error = errno;
            }
        }
        if (error == 0) {
            link = Link::up;
            return;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
        link = Link::unreachable;
        link_reason = "emulator: cannot reach " + path + ": " + std::strerror(error);
        LOG(ERROR) << "Cannot reach the board emulator at " << path << ": " << std::strerror(error);
    }

    FT_STATUS lose_connection(const std::string& reason) {
        LOG(ERROR) << "Lost the connection to the board emulator at " << path << ": " << reason;
        ::close(fd);
        fd = -1;
        link = Link::broken;
        link_reason = "emulator: lost the connection: " + reason;
        return FT_IO_ERROR;
    }

    std::mutex mutex;
    std::string path;
    int fd = -1;
    Link link = Link::untried;
    std::vector<FT_DEVICE_LIST_INFO_NODE> devices;
    // Bytes read ahead of the caller, per handle (guarded by mutex).
    std::map<FT_HANDLE, std::deque<BYTE>> ahead;
    // Why the last failed call of each handle failed, and why the link is down (guarded by
    // mutex).
    std::map<FT_HANDLE, std::string> reasons;
    std::string link_reason;
};

}  // namespace

std::unique_ptr<D2xxBackend> make_sim_backend(const std::string& socket_path) {
    return std::make_unique<SimClientBackend>(socket_path);
}
