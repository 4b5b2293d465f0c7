/*
 * Emulates a USB bus through umockdev for one child program. Each board's FTDI devices get a sysfs
 * record and a device node whose usbdevfs ioctls are served here. run() puts umockdev's preload
 * library in the child's LD_PRELOAD so its ioctls reach these handlers. Each opened node gets a
 * ClientState holding its interface sessions and URBs in flight. Control and bulk-out URBs
 * complete on submission; bulk-in URBs wait until a reap finds data for them or their latency has
 * passed.
 */
#include "usb_bus_umockdev.h"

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

constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";
// A control URB's buffer starts with the 8-byte setup packet; any data stage follows it.
constexpr size_t kSetupBytes = 8;
// Bit 7 of the endpoint address marks the device-to-host direction.
constexpr uint8_t kEndpointIn = 0x80;

// One submitted URB until the client reaps it. `data` is umockdev's copy of the client's URB,
// written back to the client when it is reaped.
struct Urb {
    // Holds one reference, dropped when the URB is reaped or its client releases everything.
    UMockdevIoctlData* data = nullptr;
    Clock::time_point submitted;
    bool done = false;
};

// The resolved bytes are the usbdevfs_urb as the client laid it out.
usbdevfs_urb& urb_of(UMockdevIoctlData* data) {
    return *reinterpret_cast<usbdevfs_urb*>(data->data);
}

// What one opened device node holds: the claimed interfaces and the URBs in flight.
struct ClientState {
    UsbFtdiDevice* device = nullptr;
    // Each nonzero session comes from the device's claim() and is given back through release().
    std::vector<uint64_t> sessions;  // per interface, 0 when not claimed
    std::list<Urb> urbs;             // submission order
};

// The preload library goes first and any existing preloads follow it, so both stay loaded.
std::string preload_value() {
    const char* existing = std::getenv("LD_PRELOAD");
    std::string value = kPreloadLibrary;
    if (existing && *existing) value += std::string(":") + existing;
    return value;
}

}  // namespace

struct UsbBus::Impl {
    Emulator& emulator;
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<UsbFtdiDevice>> devices;
    std::vector<UMockdevIoctlBase*> handlers;
    std::mutex mutex;  // clients
    std::map<UMockdevIoctlClient*, ClientState> clients;

    explicit Impl(Emulator& e) : emulator(e) {}

    // Sessions and URB references are given back before the handlers and the testbed are
    // unreferenced.
    ~Impl() {
        for (auto& [client, state] : clients) release_all(state);
        for (UMockdevIoctlBase* handler : handlers) g_object_unref(handler);
        if (testbed) g_object_unref(testbed);
    }

    // Addresses start at 2 and rise by one per device. Every non-FT2232 device becomes its own
    // one-interface USB device. FT2232 interfaces are gathered, interface A first, into one device
    // per board.
    void add_devices(const std::vector<VendorRequest>& stalled) {
        int address = 2;
        for (const auto& board : emulator.boards()) {
            std::vector<FtInterface*> ft2232;
            for (const Board::Device& d : board->devices()) {
                const uint16_t product = static_cast<uint16_t>(d.record.id & 0xFFFF);
                if (product == kFt2232ProductId) {
                    if (&board->interface_a() == d.interface) ft2232.insert(ft2232.begin(), d.interface);
                    else ft2232.push_back(d.interface);
                    continue;
                }
                UsbIdentity identity{product, 0x0600, false, "FTDI", d.record.description,
                                     d.record.serial};
                add(std::make_unique<UsbFtdiDevice>(identity, std::vector{d.interface}, 1,
                                                    address++),
                    stalled);
            }
            UsbIdentity identity{kFt2232ProductId, 0x0700, true, "FTDI", board->profile().board_id,
                                 board->serial()};
            add(std::make_unique<UsbFtdiDevice>(identity, ft2232, 1, address++), stalled);
        }
    }

    // The stalled vendor requests apply to every device. On failure, the handler is unreferenced
    // and the device is not kept.
    void add(std::unique_ptr<UsbFtdiDevice> device, const std::vector<VendorRequest>& stalled) {
        for (VendorRequest r : stalled) device->stall(r);
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        // The handlers read their device back from this key.
        g_object_set_data(G_OBJECT(handler), "ksim-device", device.get());
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Impl::on_ioctl), this);
        g_signal_connect(handler, "client-connected", G_CALLBACK(&Impl::on_connected), this);
        GError* error = nullptr;
        // The handler goes first, so a client never finds the node without it.
        if (!umockdev_testbed_attach_ioctl(testbed, device->devnode().c_str(), handler, &error) ||
            !umockdev_testbed_add_from_string(testbed, device->sysfs_record().c_str(), &error)) {
            const std::string message = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            g_object_unref(handler);
            throw std::runtime_error("cannot add USB device " + device->devnode() + ": " +
                                     message);
        }
        handlers.push_back(handler);
        devices.push_back(std::move(device));
    }

    // Runs under the mutex from the connection callback, or from the destructor.
    static void release_all(ClientState& state) {
        for (size_t i = 0; i < state.sessions.size(); ++i) {
            if (state.sessions[i]) state.device->release(i, state.sessions[i]);
            state.sessions[i] = 0;
        }
        for (Urb& urb : state.urbs) g_object_unref(urb.data);
        state.urbs.clear();
    }

    // A new client starts with one unclaimed session (0) per interface.
    static void on_connected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                             gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto* device =
            static_cast<UsbFtdiDevice*>(g_object_get_data(G_OBJECT(handler), "ksim-device"));
        {
            std::lock_guard guard(impl->mutex);
            ClientState& state = impl->clients[client];
            state.device = device;
            state.sessions.assign(device->interface_count(), 0);
        }
        g_signal_connect(client, "notify::connected", G_CALLBACK(&Impl::on_connection_changed),
                         self);
    }

    // A client that closed its node (or died) gives its interfaces back, as the kernel does.
    static void on_connection_changed(UMockdevIoctlClient* client, GParamSpec*, gpointer self) {
        // Only a disconnect matters here; the notification also fires when connected turns true.
        if (umockdev_ioctl_client_get_connected(client)) return;
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard guard(impl->mutex);
        const auto it = impl->clients.find(client);
        if (it == impl->clients.end()) return;
        release_all(it->second);
        impl->clients.erase(it);
    }

    // Returns FALSE, leaving the ioctl unhandled, for a client this bus never saw connect.
    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard guard(impl->mutex);
        const auto it = impl->clients.find(client);
        if (it == impl->clients.end()) return FALSE;
        int error = 0;
        const long result = impl->serve(client, it->second, error);
        // An errno is passed only with a negative result.
        umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
        return TRUE;
    }

    // Resolves the ioctl argument as a pointer to `size` bytes of the client.
    static UMockdevIoctlData* argument(UMockdevIoctlClient* client, size_t size) {
        return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size,
                                           nullptr);
    }

    // Requests not listed fail with ENOTTY, as an ioctl the driver does not know.
    long serve(UMockdevIoctlClient* client, ClientState& state, int& error) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* caps = argument(client, sizeof(uint32_t));
                if (!caps) return fail(error, EFAULT);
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
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
                // Accepted as no-ops.
                return 0;
            case USBDEVFS_SUBMITURB:
                return submit(client, state, error);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                return reap(client, state, error);
            case USBDEVFS_DISCARDURB:
                return discard(client, state, error);
            default:
                return fail(error, ENOTTY);
        }
    }

    static long fail(int& error, int code) {
        error = code;
        return -1;
    }

    // Claiming an interface that is already claimed succeeds without a new session. Releasing one
    // that is not claimed fails with EINVAL. The device's refusal to claim surfaces as EBUSY.
    long claim_or_release(UMockdevIoctlClient* client, ClientState& state, bool claim,
                          int& error) {
        UMockdevIoctlData* arg = argument(client, sizeof(unsigned int));
        if (!arg) return fail(error, EFAULT);
        unsigned int interface = 0;
        std::memcpy(&interface, arg->data, sizeof interface);
        g_object_unref(arg);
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

    // The URB's data reference is kept in the entry until reap or release; every early return
    // drops it.
    long submit(UMockdevIoctlClient* client, ClientState& state, int& error) {
        UMockdevIoctlData* data = argument(client, sizeof(usbdevfs_urb));
        if (!data) return fail(error, EFAULT);
        usbdevfs_urb& urb = urb_of(data);
        // A negative buffer_length counts as no buffer.
        const size_t length = urb.buffer_length > 0 ? static_cast<size_t>(urb.buffer_length) : 0;
        UMockdevIoctlData* buffer =
            length ? umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), length,
                                                 nullptr)
                   : nullptr;
        if (length && !buffer) {
            g_object_unref(data);
            return fail(error, EFAULT);
        }
        const std::span<uint8_t> bytes =
            buffer ? std::span<uint8_t>(buffer->data, length) : std::span<uint8_t>();
        if (buffer) g_object_unref(buffer);  // the URB's copy keeps it

        Urb entry{data, Clock::now(), false};
        urb.status = 0;
        urb.actual_length = 0;
        // The data stage is the setup's length, cut to what the buffer holds: a 72-byte buffer
        // with a length of 255 passes 64 bytes.
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
            if (bytes.size() < kSetupBytes) {
                g_object_unref(data);
                return fail(error, EINVAL);
            }
            const UsbSetup setup = parse_setup(bytes.first<kSetupBytes>());
            const auto result = state.device->control(
                setup, bytes.subspan(kSetupBytes, std::min<size_t>(setup.length,
                                                                   bytes.size() - kSetupBytes)),
                state.sessions);
            // A stall maps to EPIPE and a vanished device to ENODEV.
            urb.status = result.stalled ? -EPIPE : result.gone ? -ENODEV : 0;
            urb.actual_length = static_cast<int>(result.length);
            entry.done = true;
        } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
            const auto interface = state.device->interface_of_endpoint(urb.endpoint);
            // An endpoint no interface owns fails with ENOENT; one on an unclaimed interface fails
            // with EINVAL.
            if (!interface || !state.sessions[*interface]) {
                g_object_unref(data);
                return fail(error, interface ? EINVAL : ENOENT);
            }
            // Bulk-out completes at once. Bulk-in stays pending and is completed from reap().
            if (!(urb.endpoint & kEndpointIn)) {
                const auto result =
                    state.device->bulk_out(*interface, state.sessions[*interface], bytes);
                urb.status = result.gone ? -ENODEV : 0;
                urb.actual_length = static_cast<int>(result.accepted);
                entry.done = true;
            }
        } else {
            g_object_unref(data);
            return fail(error, EINVAL);
        }
        state.urbs.push_back(entry);
        return 0;
    }

    // Completes a waiting bulk-in URB from the chip's queue when it can.
    void try_complete(ClientState& state, Urb& entry) {
        usbdevfs_urb& urb = urb_of(entry.data);
        const auto interface = state.device->interface_of_endpoint(urb.endpoint);
        const uint64_t session = state.sessions[*interface];
        // The interface was released after submission.
        if (!session) {
            urb.status = -ENODEV;
            entry.done = true;
            return;
        }
        const auto latency = std::chrono::milliseconds(state.device->latency_ms(*interface));
        const auto result =
            state.device->bulk_in(*interface, session, static_cast<size_t>(urb.buffer_length),
                                  Clock::now() - entry.submitted >= latency);
        if (!result) return;
        if (result->gone) {
            urb.status = -ENODEV;
        } else {
            std::memcpy(urb.buffer, result->bytes.data(), result->bytes.size());
            urb.actual_length = static_cast<int>(result->bytes.size());
        }
        entry.done = true;
    }

    // Both reap requests answer alike. The first completed URB in submission order is handed back,
    // pending ones being tried on the way, and EAGAIN comes back when none is done.
    long reap(UMockdevIoctlClient* client, ClientState& state, int& error) {
        for (auto it = state.urbs.begin(); it != state.urbs.end(); ++it) {
            if (!it->done) try_complete(state, *it);
            if (!it->done) continue;
            UMockdevIoctlData* slot = argument(client, sizeof(void*));
            if (!slot) return fail(error, EFAULT);
            // Writes the URB's address, as the client knows it, into the client's pointer.
            umockdev_ioctl_data_set_ptr(slot, 0, it->data);
            g_object_unref(slot);
            g_object_unref(it->data);
            state.urbs.erase(it);
            return 0;
        }
        return fail(error, EAGAIN);
    }

    // The argument is the URB's own address, compared with each entry's client address. A
    // completed URB cannot be discarded. A discarded one completes with ENOENT and is reaped as
    // usual.
    long discard(UMockdevIoctlClient* client, ClientState& state, int& error) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        gulong address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        for (Urb& entry : state.urbs) {
            if (entry.data->client_addr != address || entry.done) continue;
            urb_of(entry.data).status = -ENOENT;
            entry.done = true;
            return 0;
        }
        return fail(error, EINVAL);
    }
};

UsbBus::UsbBus(Emulator& emulator, const std::vector<VendorRequest>& stalled_requests)
    : impl_(std::make_unique<Impl>(emulator)) {
    // The testbed must exist before add_devices() attaches anything to it.
    impl_->testbed = umockdev_testbed_new();
    impl_->add_devices(stalled_requests);
}

UsbBus::~UsbBus() = default;

namespace {

struct Waiting {
    GMainLoop* loop;
    GPid child;
    int status = 0;
};

void child_exited(GPid, gint status, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    waiting->status = status;
    g_main_loop_quit(waiting->loop);
}

// Termination is passed on to the child. The loop keeps running until the child exits.
gboolean forward_signal(gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    kill(waiting->child, SIGTERM);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// DO_NOT_REAP leaves the child for the child watch to collect. The environment copy is freed once
// the spawn has taken it.
int UsbBus::run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    gchar** env = g_get_environ();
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
    // Shell convention: a child killed by SIGTERM (15) returns 143. Any other status returns 1.
    if (WIFEXITED(waiting.status)) return WEXITSTATUS(waiting.status);
    if (WIFSIGNALED(waiting.status)) return 128 + WTERMSIG(waiting.status);
    return 1;
}

}  // namespace ksim
