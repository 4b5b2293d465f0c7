/*
 * Answers the usbdevfs ioctls that a program run under umockdev's preload library sends to the
 * emulated FTDI device nodes. UsbBus builds a test bed and adds, per board, one UsbFtdiDevice for
 * each chip that is not an FT2232, plus one FT2232 device grouping that board's FT2232 interfaces;
 * each device gets an ioctl handler whose callbacks go to Impl. Impl keeps a ClientState per
 * connected client under one mutex, holding the claimed interface sessions and the URBs in
 * submission order. Control and bulk-out URBs complete at submit, while bulk-in URBs complete at
 * reap from the chip's queue. run spawns the command with the preload library in LD_PRELOAD and
 * waits in a GLib main loop, passing SIGTERM and SIGINT on to the child.
 */
#include "daemon/usb_bus_umockdev.h"

#include <glib-unix.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>

namespace ksim {

namespace {

using Clock = std::chrono::steady_clock;

// Put first in the child's LD_PRELOAD so that its ioctls on the device nodes reach the handlers
// here.
constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";
// A control URB's buffer starts with the 8-byte setup packet; the data stage follows it.
constexpr size_t kSetupBytes = 8;
// Bit 7 of an endpoint address or of bmRequestType marks the device-to-host direction.
constexpr uint8_t kEndpointIn = 0x80;

// One submitted URB until the client reaps it. Only what the reap writes back is kept: the
// client's URB is read again then, and only the bytes that came back are copied.
struct Urb {
    gulong address = 0;  // of the URB in the client
    uint8_t endpoint = 0;
    size_t buffer_length = 0;
    // Compared with the interface's latency in try_complete; whether that latency has passed is
    // handed to bulk_in.
    Clock::time_point submitted;
    // Set once status and actual_length are final; reap hands back only URBs that are done.
    bool done = false;
    int status = 0;
    size_t actual_length = 0;
    std::vector<uint8_t> reply;  // data for a device-to-host transfer
};

// Views resolved ioctl bytes as the kernel's URB struct; the data must have been resolved with at
// least sizeof(usbdevfs_urb) bytes.
usbdevfs_urb& urb_of(UMockdevIoctlData* data) {
    return *reinterpret_cast<usbdevfs_urb*>(data->data);
}

// What one opened device node holds: the claimed interfaces and the URBs in flight.
struct ClientState {
    UsbFtdiDevice* device = nullptr;
    std::vector<uint64_t> sessions;  // per interface, 0 when not claimed
    std::list<Urb> urbs;             // submission order
};

// Keeps any LD_PRELOAD already set, after umockdev's library: if it held libx.so, the result is
// the preload library, a colon, then libx.so.
std::string preload_value() {
    const char* existing = std::getenv("LD_PRELOAD");
    std::string value = kPreloadLibrary;
    if (existing && *existing) value += std::string(":") + existing;
    return value;
}

}  // namespace

// Owns the test bed, the devices and one handler per device; add pushes a device and its handler
// together, so the two lists stay the same length.
struct UsbBus::Impl {
    Emulator& emulator;
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<UsbFtdiDevice>> devices;
    std::vector<UMockdevIoctlBase*> handlers;
    // Every callback takes this lock before touching clients, and the destructor takes it to
    // release the remaining ones.
    std::mutex mutex;  // clients
    std::map<UMockdevIoctlClient*, ClientState> clients;

    explicit Impl(Emulator& e) : emulator(e) {}

    // The test bed's worker thread runs the callbacks: the test bed goes first, the handlers
    // forget this object, and the clients are released under the lock the callbacks take.
    ~Impl() {
        if (testbed) g_object_unref(testbed);
        for (UMockdevIoctlBase* handler : handlers) {
            g_signal_handlers_disconnect_by_data(handler, this);
            g_object_unref(handler);
        }
        std::lock_guard guard(mutex);
        for (auto& [client, state] : clients) release_all(state);
    }

    void add_devices(const std::vector<VendorRequest>& stalled) {
        // Device addresses start at 2 and rise by one per device across all boards, in board
        // order.
        int address = 2;
        for (const auto& board : emulator.boards()) {
            std::vector<FtInterface*> ft2232;
            for (const Board::Device& d : board->devices()) {
                // The low 16 bits of the record's id are taken as the USB product id.
                const uint16_t product = static_cast<uint16_t>(d.record.id & 0xFFFF);
                if (product == kFt2232ProductId) {
                    // Interface A is put first, so it becomes the FT2232 device's first interface;
                    // the others follow in record order.
                    if (&board->interface_a() == d.interface)
                        ft2232.insert(ft2232.begin(), d.interface);
                    else
                        ft2232.push_back(d.interface);
                    continue;
                }
                // Every other chip becomes a device of its own with one interface, named by its
                // record's description and serial.
                UsbIdentity identity{product,        0x0600, false, "FTDI", d.record.description,
                                     d.record.serial};
                add(std::make_unique<UsbFtdiDevice>(identity, std::vector{d.interface}, 1,
                                                    address++),
                    stalled);
            }
            // After its chips, each board gets one FT2232 device carrying the gathered interfaces
            // under the board's id and serial.
            UsbIdentity identity{kFt2232ProductId,          0x0700,         true, "FTDI",
                                 board->profile().board_id, board->serial()};
            add(std::make_unique<UsbFtdiDevice>(identity, ft2232, 1, address++), stalled);
        }
    }

    // Stalls are set before the node exists; the device pointer is stored on the handler so that
    // on_connected can find it.
    void add(std::unique_ptr<UsbFtdiDevice> device, const std::vector<VendorRequest>& stalled) {
        for (VendorRequest r : stalled) device->stall(r);
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_object_set_data(G_OBJECT(handler), "ksim-device", device.get());
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Impl::on_ioctl), this);
        g_signal_connect(handler, "client-connected", G_CALLBACK(&Impl::on_connected), this);
        GError* error = nullptr;
        // The handler goes first, so a client never finds the node without it.
        if (!umockdev_testbed_attach_ioctl(testbed, device->devnode().c_str(), handler, &error) ||
            !umockdev_testbed_add_from_string(testbed, device->sysfs_record().c_str(), &error)) {
            // On failure the handler is released and nothing is pushed; the unique_ptr frees the
            // device as the exception unwinds.
            const std::string message = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            g_object_unref(handler);
            throw std::runtime_error("cannot add USB device " + device->devnode() + ": " + message);
        }
        handlers.push_back(handler);
        devices.push_back(std::move(device));
    }

    // Gives every claimed interface back to the device with the session it was claimed under, then
    // drops all URBs, pending or finished.
    static void release_all(ClientState& state) {
        for (size_t i = 0; i < state.sessions.size(); ++i) {
            if (state.sessions[i]) state.device->release(i, state.sessions[i]);
            state.sessions[i] = 0;
        }
        state.urbs.clear();
    }

    // Runs per connection to a node: the client gets one unclaimed slot per interface, then a
    // watch on its connected property so that its claims are dropped when it goes.
    static void on_connected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                             gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto* device =
            static_cast<UsbFtdiDevice*>(g_object_get_data(G_OBJECT(handler), "ksim-device"));
        {
            std::lock_guard guard(impl->mutex);
            // operator[] creates the entry, and the assignments below reset a client's state if it
            // is seen again.
            ClientState& state = impl->clients[client];
            state.device = device;
            state.sessions.assign(device->interface_count(), 0);
        }
        g_signal_connect(client, "notify::connected", G_CALLBACK(&Impl::on_connection_changed),
                         self);
    }

    // A client that closed its node (or died) gives its interfaces back, as the kernel does.
    static void on_connection_changed(UMockdevIoctlClient* client, GParamSpec*, gpointer self) {
        if (umockdev_ioctl_client_get_connected(client)) return;
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard guard(impl->mutex);
        const auto it = impl->clients.find(client);
        if (it == impl->clients.end()) return;
        release_all(it->second);
        impl->clients.erase(it);
    }

    // A client with no state is not handled (FALSE); otherwise the request is served and
    // completed, with errno passed only when the result is negative.
    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard guard(impl->mutex);
        const auto it = impl->clients.find(client);
        if (it == impl->clients.end()) return FALSE;
        int error = 0;
        const long result = impl->serve(client, it->second, error);
        umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
        return TRUE;
    }

    // Resolves the ioctl argument as a pointer to `size` bytes of the client.
    static UMockdevIoctlData* argument(UMockdevIoctlClient* client, size_t size) {
        // A null result means the client's pointer could not be resolved; callers answer EFAULT,
        // and each non-null result is unreffed by its caller.
        return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr);
    }

    long serve(UMockdevIoctlClient* client, ClientState& state, int& error) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* caps = argument(client, sizeof(uint32_t));
                if (!caps) return fail(error, EFAULT);
                // Reports zero-packet support and no packet size limit, so the client may send
                // each bulk transfer without splitting it by packet size.
                const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
                std::memcpy(caps->data, &value, sizeof value);
                g_object_unref(caps);
                return 0;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE:
                return claim_or_release(client, state, request == USBDEVFS_CLAIMINTERFACE, error);
            case USBDEVFS_GETDRIVER:
                return fail(error, ENODATA);  // no kernel driver is bound
            case USBDEVFS_IOCTL:
                return fail(error, ENODATA);  // nothing to detach or attach
            // Accepted with no effect on the emulated device.
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
                return 0;
            case USBDEVFS_SUBMITURB:
                return submit(client, state, error);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                return reap(client, state, error);
            case USBDEVFS_DISCARDURB:
                return discard(client, state, error);
            default:
                // Any other request gets ENOTTY, the answer for an ioctl the node does not know.
                return fail(error, ENOTTY);
        }
    }

    // Stores the errno for on_ioctl and returns -1, the failing ioctl result.
    static long fail(int& error, int code) {
        error = code;
        return -1;
    }

    // Claims are tracked per client: claiming an interface this client already holds succeeds
    // without a new session, a claim the device refuses gives EBUSY, and releasing an unclaimed
    // interface gives EINVAL.
    long claim_or_release(UMockdevIoctlClient* client, ClientState& state, bool claim, int& error) {
        UMockdevIoctlData* arg = argument(client, sizeof(unsigned int));
        if (!arg) return fail(error, EFAULT);
        unsigned int interface = 0;
        std::memcpy(&interface, arg->data, sizeof interface);
        g_object_unref(arg);
        // A single-interface device has one slot, so interface 1 on it gives EINVAL.
        if (interface >= state.sessions.size()) return fail(error, EINVAL);
        uint64_t& session = state.sessions[interface];
        if (claim) {
            if (session) return 0;
            const auto opened = state.device->claim(interface);
            if (!opened) return fail(error, EBUSY);
            session = *opened;
        } else {
            if (!session) return fail(error, EINVAL);
            state.device->release(interface, session);
            session = 0;
        }
        return 0;
    }

    long submit(UMockdevIoctlClient* client, ClientState& state, int& error) {
        UMockdevIoctlData* data = argument(client, sizeof(usbdevfs_urb));
        if (!data) return fail(error, EFAULT);
        const usbdevfs_urb urb = urb_of(data);
        Urb entry;
        // The URB's address in the client, used later to hand it back and to match discards.
        entry.address = data->client_addr;
        entry.endpoint = urb.endpoint;
        // A negative buffer length is treated as 0.
        entry.buffer_length = urb.buffer_length > 0 ? static_cast<size_t>(urb.buffer_length) : 0;
        entry.submitted = Clock::now();
        // A bulk-in URB's buffer is not read now; its data is written back at reap.
        const bool bulk_in = urb.type == USBDEVFS_URB_TYPE_BULK && (urb.endpoint & kEndpointIn);
        // Host-to-device data (and a control transfer's setup) is all the chip reads.
        UMockdevIoctlData* buffer =
            entry.buffer_length && !bulk_in
                ? umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                              entry.buffer_length, nullptr)
                : nullptr;
        // A buffer that could not be resolved fails with EFAULT; a bulk-in URB or one with no
        // buffer starts without it.
        const long result = buffer || bulk_in || !entry.buffer_length
                                ? start(state, urb, entry, buffer, error)
                                : fail(error, EFAULT);
        if (buffer) g_object_unref(buffer);
        g_object_unref(data);
        // Only a URB that started is queued, so a failed submit leaves nothing for reap.
        if (result == 0) state.urbs.push_back(std::move(entry));
        return result;
    }

    long start(ClientState& state, const usbdevfs_urb& urb, Urb& entry, UMockdevIoctlData* buffer,
               int& error) {
        const std::span<uint8_t> bytes =
            buffer ? std::span<uint8_t>(buffer->data, entry.buffer_length) : std::span<uint8_t>();
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
            // A control URB shorter than its setup packet is refused.
            if (bytes.size() < kSetupBytes) return fail(error, EINVAL);
            const UsbSetup setup = parse_setup(bytes.first<kSetupBytes>());
            // The data stage is bounded by both wLength and the buffer after the setup: wLength 64
            // in a 40-byte buffer gives 32 stage bytes.
            const size_t room = std::min<size_t>(setup.length, bytes.size() - kSetupBytes);
            std::vector<uint8_t> stage(
                bytes.begin() + kSetupBytes,
                bytes.begin() + static_cast<std::ptrdiff_t>(kSetupBytes + room));
            // The reply below copies stage up to result.length, so device-to-host data is expected
            // back in stage.
            const auto result = state.device->control(setup, stage, state.sessions);
            // A stall is reported as EPIPE and a gone device as ENODEV in the URB's status.
            entry.status = result.stalled ? -EPIPE : result.gone ? -ENODEV : 0;
            entry.actual_length = result.length;
            // The data stage comes back after the setup bytes, which the client keeps.
            if (setup.request_type & kEndpointIn) {
                entry.reply.assign(bytes.begin(), bytes.begin() + kSetupBytes);
                entry.reply.insert(entry.reply.end(), stage.begin(),
                                   stage.begin() + static_cast<std::ptrdiff_t>(result.length));
            }
            entry.done = true;
            return 0;
        }
        if (urb.type != USBDEVFS_URB_TYPE_BULK) return fail(error, EINVAL);
        // An endpoint with no interface gives ENOENT, and a bulk URB on an interface this client
        // has not claimed gives EINVAL.
        const auto interface = state.device->interface_of_endpoint(urb.endpoint);
        if (!interface) return fail(error, ENOENT);
        if (!state.sessions[*interface]) return fail(error, EINVAL);
        // Bulk-out data goes to the chip at once and the URB is done; a bulk-in URB stays pending
        // until a reap finds data for it.
        if (!(urb.endpoint & kEndpointIn)) {
            const auto result =
                state.device->bulk_out(*interface, state.sessions[*interface], bytes);
            entry.status = result.gone ? -ENODEV : 0;
            entry.actual_length = result.accepted;
            entry.done = true;
        }
        return 0;
    }

    // Completes a waiting bulk-in URB from the chip's queue when it can.
    void try_complete(ClientState& state, Urb& entry) {
        const auto interface = state.device->interface_of_endpoint(entry.endpoint);
        const uint64_t session = state.sessions[*interface];
        // An interface released since the submit ends the URB with ENODEV.
        if (!session) {
            entry.status = -ENODEV;
            entry.done = true;
            return;
        }
        const auto latency = std::chrono::milliseconds(state.device->latency_ms(*interface));
        auto result = state.device->bulk_in(*interface, session, entry.buffer_length,
                                            Clock::now() - entry.submitted >= latency);
        // No result leaves the URB pending for a later reap.
        if (!result) return;
        if (result->gone) {
            entry.status = -ENODEV;
        } else {
            entry.actual_length = result->bytes.size();
            entry.reply = std::move(result->bytes);
        }
        entry.done = true;
    }

    // Hands a finished URB back: the client's pointer names it, its status and length are
    // set and the bytes that came back are copied into its buffer.
    static bool hand_back(UMockdevIoctlClient* client, const Urb& entry) {
        // The reap's argument is a pointer-sized slot in the client; the URB's client address is
        // written there, then resolved to update that URB.
        UMockdevIoctlData* slot = argument(client, sizeof(void*));
        if (!slot) return false;
        std::memcpy(slot->data, &entry.address, sizeof entry.address);
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(slot, 0, sizeof(usbdevfs_urb), nullptr);
        bool ok = data != nullptr;
        if (ok) {
            usbdevfs_urb& urb = urb_of(data);
            urb.status = entry.status;
            urb.actual_length = static_cast<int>(entry.actual_length);
            // Bytes are copied back only when there are some, so a bulk-out URB's buffer is left
            // as it was.
            if (!entry.reply.empty()) {
                UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                    data, offsetof(usbdevfs_urb, buffer), entry.reply.size(), nullptr);
                ok = buffer != nullptr;
                if (ok) {
                    std::memcpy(buffer->data, entry.reply.data(), entry.reply.size());
                    g_object_unref(buffer);
                }
            }
            g_object_unref(data);
        }
        g_object_unref(slot);
        return ok;
    }

    // Scans in submission order and hands back the first URB that is, or now becomes, done, so a
    // pending bulk-in ahead does not hold back a finished later URB. Both reap requests get EAGAIN
    // when none is done.
    long reap(UMockdevIoctlClient* client, ClientState& state, int& error) {
        for (auto it = state.urbs.begin(); it != state.urbs.end(); ++it) {
            if (!it->done) try_complete(state, *it);
            if (!it->done) continue;
            const bool ok = hand_back(client, *it);
            // The entry is removed even when handing it back failed, in which case the client gets
            // EFAULT.
            state.urbs.erase(it);
            return ok ? 0 : fail(error, EFAULT);
        }
        return fail(error, EAGAIN);
    }

    // Marks the pending URB at that client address as done with ENOENT, so the next reap returns
    // it; an unknown address, or a URB already done, gives EINVAL.
    long discard(UMockdevIoctlClient* client, ClientState& state, int& error) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        gulong address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        for (Urb& entry : state.urbs) {
            if (entry.address != address || entry.done) continue;
            entry.status = -ENOENT;
            entry.done = true;
            return 0;
        }
        return fail(error, EINVAL);
    }
};

UsbBus::UsbBus(Emulator& emulator, const std::vector<VendorRequest>& stalled_requests)
    : impl_(std::make_unique<Impl>(emulator)) {
    // The test bed must exist before add_devices, since add attaches each device to it.
    impl_->testbed = umockdev_testbed_new();
    impl_->add_devices(stalled_requests);
}

UsbBus::~UsbBus() = default;

namespace {

// Shared with the GLib callbacks by pointer; it lives on run's stack while the main loop runs.
struct Waiting {
    GMainLoop* loop;
    GPid child;
    int status = 0;
};

// Records the raw wait status and ends the main loop.
void child_exited(GPid, gint status, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    waiting->status = status;
    g_main_loop_quit(waiting->loop);
}

// Passes SIGTERM or SIGINT received here on to the child as SIGTERM; the source stays, so later
// signals are passed on too, and the loop keeps running until the child exits.
gboolean forward_signal(gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    kill(waiting->child, SIGTERM);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int UsbBus::run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // argv points into command's strings, which outlive the spawn; the list ends with the null
    // entry g_spawn expects.
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    gchar** env = g_get_environ();
    // The child gets this process's environment with LD_PRELOAD set to umockdev's library followed
    // by any earlier value.
    env = g_environ_setenv(env, "LD_PRELOAD", preload_value().c_str(), TRUE);
    GError* error = nullptr;
    GPid child = 0;
    const gboolean started =
        g_spawn_async(nullptr, argv.data(), env,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                      nullptr, nullptr, &child, &error);
    g_strfreev(env);
    if (!started) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot run " + command.front() + ": " + message);
    }
    Waiting waiting{g_main_loop_new(nullptr, FALSE), child};
    g_child_watch_add(child, child_exited, &waiting);
    const guint term = g_unix_signal_add(SIGTERM, forward_signal, &waiting);
    const guint intr = g_unix_signal_add(SIGINT, forward_signal, &waiting);
    g_main_loop_run(waiting.loop);
    g_source_remove(term);
    g_source_remove(intr);
    g_main_loop_unref(waiting.loop);
    g_spawn_close_pid(child);
    // The child's exit code is passed through; a child killed by a signal gives 128 plus its
    // number, so SIGTERM (15) gives 143; any other status gives 1.
    if (WIFEXITED(waiting.status)) return WEXITSTATUS(waiting.status);
    if (WIFSIGNALED(waiting.status)) return 128 + WTERMSIG(waiting.status);
    return 1;
}

}  // namespace ksim
