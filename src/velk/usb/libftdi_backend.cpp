// The D2XX operations on real FTDI devices, through libusb for discovery and libftdi1 for
// everything done on an opened interface.
#include <easylogging++.h>
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velk/usb/d2xx_backends.h"
#include "velk/usb/libftdi_backend_mapping.h"
#include "velk/usb/libftdi_backend_reader.h"
#include "velk/usb/libftdi_receive_queue.h"

using libftdi_mapping::UsbDeviceFacts;

namespace {

// libftdi1's own default, kept until the channel sets its time-outs.
constexpr DWORD default_read_timeout_ms = 5000;
// Bulk-in transfer size until FT_SetUSBParameters sets one.
constexpr DWORD default_transfer_size = 65536;

// An interface as listed by the last enumeration; holds a reference on its USB device.
struct ListedInterface {
    // This reference is taken with libusb_ref_device in enumerate and given back only in
    // release_listing.
    libusb_device* device;
    // Zero-based; open adds it to INTERFACE_A to choose the libftdi1 interface.
    int interface;
    UsbDeviceFacts facts;
    // The entry that get_device_info_list copies out unchanged.
    FT_DEVICE_LIST_INFO_NODE node;
};

// Only logs. Callers that want check_status to show a reason go through OpenInterface::failed,
// which also fills last_error.
void log_failure(const char* call, int code, ftdi_context* ftdi) {
    LOG(DEBUG) << call << " failed (" << code << "): " << ftdi_get_error_string(ftdi);
}

// State of one opened interface, shared by the handle table and any call that found it. The mutex
// guards ftdi, read_timeout_ms, reader and last_error, while the queue is waited on without it.
// After close_interface sets ftdi to nullptr, with_device and read answer FT_INVALID_HANDLE.
struct OpenInterface {
    std::mutex mutex;
    ftdi_context* ftdi = nullptr;
    UsbDeviceFacts facts;
    // Zero means read passes the queue no deadline.
    DWORD read_timeout_ms = default_read_timeout_ms;
    // Filled by the BulkReader from open onward; read and get_queue_status take both bytes and
    // transfer errors from it.
    ReceiveQueue queue;
    std::unique_ptr<BulkReader> reader;
    // Every failing operation leaves its reason here, empty when it has none, so that a reason
    // never outlives the failure it explains.
    std::string last_error;

    // A failed libftdi1 call, answered with `status`.
    FT_STATUS failed(const char* call, int code, FT_STATUS status) {
        log_failure(call, code, ftdi);
        // The reason is libftdi1's error string for this context, which the call that failed has
        // just set.
        last_error = std::string("libftdi: ") + ftdi_get_error_string(ftdi);
        return status;
    }

    // A failed libusb call or bulk-in transfer.
    FT_STATUS usb_failed(const char* what, int code) {
        LOG(DEBUG) << what << " failed (" << code << "): " << libusb_error_name(code);
        // Every libusb or bulk-in failure maps to FT_IO_ERROR, whatever the code; only the text
        // differs.
        last_error = libftdi_mapping::libusb_reason(code);
        return FT_IO_ERROR;
    }
};

// Returns an empty string when the descriptor has no string (index 0) or the query fails.
// Otherwise it copies exactly the n bytes libusb returned.
std::string usb_string(libusb_device_handle* handle, uint8_t index) {
    if (index == 0) return "";
    unsigned char text[256];
    int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    if (n < 0) return "";
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

class LibftdiBackend : public D2xxBackend {
  public:
    LibftdiBackend() = default;
    LibftdiBackend(const LibftdiBackend&) = delete;
    LibftdiBackend& operator=(const LibftdiBackend&) = delete;

    // Order matters: open interfaces are closed first, which stops their readers. Only then is the
    // event thread dropped, then the device references, and libusb_exit comes last because
    // everything before it still uses the context.
    ~LibftdiBackend() override {
        for (auto& [handle, device] : opened) close_interface(*device);
        events.reset();
        release_listing();
        if (usb) libusb_exit(usb);
    }

    // Re-enumerates on every call. The count is the listed size even when enumerate fails partway.
    FT_STATUS create_device_info_list(DWORD* count) override {
        std::lock_guard<std::mutex> lock(table_mutex);
        *count = 0;
        FT_STATUS status = enumerate();
        *count = static_cast<DWORD>(listed.size());
        return status;
    }

    FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) override {
        std::lock_guard<std::mutex> lock(table_mutex);
        // Copies no more than the caller's room from the last enumeration. With *count = 4 and two
        // listed interfaces, two are copied and *count becomes 2.
        const DWORD n = std::min(*count, static_cast<DWORD>(listed.size()));
        for (DWORD i = 0; i < n; ++i) list[i] = listed[i].node;
        *count = n;
        return FT_OK;
    }

    // The index refers to the last enumeration; the list is built here only if none was ever made.
    // The handle given back is the OpenInterface's address, kept alive by the opened map.
    FT_STATUS open(int index, FT_HANDLE* handle) override {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (!enumerated) {
            FT_STATUS status = enumerate();
            if (status != FT_OK) return status;
        }
        if (index < 0 || static_cast<size_t>(index) >= listed.size()) return FT_DEVICE_NOT_FOUND;
        const ListedInterface& entry = listed[static_cast<size_t>(index)];

        auto device = std::make_shared<OpenInterface>();
        device->facts = entry.facts;
        device->ftdi = ftdi_new();
        if (!device->ftdi) return FT_INSUFFICIENT_RESOURCES;
        ftdi_context* ftdi = device->ftdi;
        int rc =
            ftdi_set_interface(ftdi, static_cast<ftdi_interface>(INTERFACE_A + entry.interface));
        if (rc < 0) {
            log_failure("ftdi_set_interface", rc, ftdi);
            ftdi_free(ftdi);
            return FT_INVALID_PARAMETER;
        }
        // The kernel's serial driver gives the interface up while we hold it, and gets it
        // back on close (libftdi1 1.5 has no setter for this).
        ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        // Opens through the device reference the listing holds.
        rc = ftdi_usb_open_dev(ftdi, entry.device);
        if (rc < 0) {
            // Asks open_failed to classify the failure, which may log a permission hint.
            FT_STATUS status = open_failed(entry, rc, ftdi);
            ftdi_free(ftdi);
            return status;
        }
        // Like the vendor driver, the host reads the interface from the moment it is opened.
        device->reader =
            std::make_unique<BulkReader>(ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep),
                                         static_cast<size_t>(ftdi->max_packet_size), device->queue);
        // Each start here is matched by one events->stop in close_interface, which runs whenever a
        // reader exists, including the failure path below.
        events->start();
        rc = device->reader->start(default_transfer_size);
        if (rc < 0) {
            LOG(DEBUG) << "Starting the bulk-in transfers failed (" << rc
                       << "): " << libusb_error_name(rc);
            // Undoes the open. The interface was never put in the table, so it is dropped once
            // this function returns.
            close_interface(*device);
            return FT_IO_ERROR;
        }
        *handle = device.get();
        opened.emplace(*handle, std::move(device));
        return FT_OK;
    }

    FT_STATUS ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data) override {
        // Fills only VendorId and ProductId and leaves every other field of data as it was. The
        // facts are copied at open, so no device lock is taken.
        auto device = find(handle);
        if (!device) return FT_INVALID_HANDLE;
        // The product id is all we need of the EEPROM, and the chip reports what it programs.
        data->VendorId = libftdi_mapping::ftdi_vendor_id;
        data->ProductId = device->facts.product_id;
        return FT_OK;
    }

    // The entry leaves the table under the table lock, so no later find sees it. The device lock
    // then waits for any operation in progress. A read already past find keeps its shared_ptr and
    // is woken by the queue failure in close_interface.
    FT_STATUS close(FT_HANDLE handle) override {
        std::shared_ptr<OpenInterface> device;
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            auto it = opened.find(handle);
            if (it == opened.end()) return FT_INVALID_HANDLE;
            device = std::move(it->second);
            opened.erase(it);
        }
        std::lock_guard<std::mutex> lock(device->mutex);
        close_interface(*device);
        return FT_OK;
    }

    FT_STATUS reset_device(FT_HANDLE handle) override {
        return with_device(handle, [](OpenInterface& device) -> FT_STATUS {
            int rc = ftdi_usb_reset(device.ftdi);
            if (rc < 0) return device.failed("ftdi_usb_reset", rc, FT_IO_ERROR);
            // Bytes queued before the reset are dropped, and the reader is resumed, just as read
            // does after taking bytes.
            device.queue.clear();
            device.reader->resume();
            return FT_OK;
        });
    }

    FT_STATUS set_bit_mode(FT_HANDLE handle, BYTE mask, BYTE mode) override {
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            int rc = ftdi_set_bitmode(device.ftdi, mask, mode);
            return rc < 0 ? device.failed("ftdi_set_bitmode", rc, FT_IO_ERROR) : FT_OK;
        });
    }

    FT_STATUS set_usb_parameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) override {
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            // in_size restarts the bulk-in transfers with a new size; out_size becomes libftdi1's
            // write chunk size. If the restart fails, the chunk size is left unchanged.
            int rc = device.reader->start(in_size);
            if (rc < 0) return device.usb_failed("Restarting the bulk-in transfers", rc);
            rc = ftdi_write_data_set_chunksize(device.ftdi, out_size);
            if (rc < 0) return device.failed("ftdi_write_data_set_chunksize", rc, FT_IO_ERROR);
            return FT_OK;
        });
    }

    FT_STATUS set_chars(FT_HANDLE handle, BYTE event_char, BYTE event_enable, BYTE error_char,
                        BYTE error_enable) override {
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            // Sets the event character and then the error character, stopping at the first
            // failure.
            int rc = ftdi_set_event_char(device.ftdi, event_char, event_enable);
            if (rc < 0) return device.failed("ftdi_set_event_char", rc, FT_IO_ERROR);
            rc = ftdi_set_error_char(device.ftdi, error_char, error_enable);
            if (rc < 0) return device.failed("ftdi_set_error_char", rc, FT_IO_ERROR);
            return FT_OK;
        });
    }

    FT_STATUS set_timeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) override {
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            // Kept for read's own deadline, because reads come from the queue rather than from
            // libftdi1. Both time-outs are clamped to INT_MAX to fit libftdi1's int fields.
            device.read_timeout_ms = read_ms;
            device.ftdi->usb_read_timeout = static_cast<int>(std::min<DWORD>(read_ms, INT_MAX));
            device.ftdi->usb_write_timeout = static_cast<int>(std::min<DWORD>(write_ms, INT_MAX));
            return FT_OK;
        });
    }

    FT_STATUS set_latency_timer(FT_HANDLE handle, BYTE ms) override {
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            int rc = ftdi_set_latency_timer(device.ftdi, ms);
            return rc < 0 ? device.failed("ftdi_set_latency_timer", rc, FT_IO_ERROR) : FT_OK;
        });
    }

    FT_STATUS set_flow_control(FT_HANDLE handle, WORD flow, BYTE xon, BYTE xoff) override {
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            int rc = 0;
            // XON/XOFF also needs the two characters; the other three known modes pass the code
            // straight through.
            if (flow == SIO_XON_XOFF_HS) {
                rc = ftdi_setflowctrl_xonxoff(device.ftdi, xon, xoff);
            } else if (flow == SIO_DISABLE_FLOW_CTRL || flow == SIO_RTS_CTS_HS ||
                       flow == SIO_DTR_DSR_HS) {
                // The D2XX flow-control codes are the chip's own.
                rc = ftdi_setflowctrl(device.ftdi, flow);
            } else {
                // An unknown mode clears last_error, so check_status shows no reason left over
                // from an earlier failure.
                device.last_error.clear();
                return FT_INVALID_PARAMETER;
            }
            return rc < 0 ? device.failed("ftdi_setflowctrl", rc, FT_IO_ERROR) : FT_OK;
        });
    }

    // Zeroed first, so an unknown handle reports 0 bytes. A stored transfer error becomes the
    // status even though the count is still filled in.
    FT_STATUS get_queue_status(FT_HANDLE handle, DWORD* bytes) override {
        *bytes = 0;
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            *bytes = device.queue.size();
            return transfer_status(device, device.queue.error());
        });
    }

    FT_STATUS write(FT_HANDLE handle, const BYTE* buffer, DWORD length, DWORD* written) override {
        *written = 0;
        return with_device(handle, [&](OpenInterface& device) -> FT_STATUS {
            // Lengths above INT_MAX are cut to fit libftdi1's int size, and the count reported
            // never exceeds what was asked.
            const int size = static_cast<int>(std::min<DWORD>(length, INT_MAX));
            int rc = ftdi_write_data(device.ftdi, buffer, size);
            if (rc < 0) return device.failed("ftdi_write_data", rc, FT_IO_ERROR);
            *written = static_cast<DWORD>(std::min(rc, size));
            return FT_OK;
        });
    }

    // Waits on the queue without the device lock, so that writes and the queue count of other
    // threads go on meanwhile.
    FT_STATUS read(FT_HANDLE handle, BYTE* buffer, DWORD length, DWORD* read) override {
        *read = 0;
        // Stays empty when the time-out is 0, and the queue then gets no deadline.
        std::optional<ReceiveQueue::Clock::time_point> deadline;
        auto device = find(handle);
        if (!device) return FT_INVALID_HANDLE;
        {
            std::lock_guard<std::mutex> lock(device->mutex);
            if (!device->ftdi) return FT_INVALID_HANDLE;
            if (device->read_timeout_ms != 0) {
                deadline =
                    ReceiveQueue::Clock::now() + std::chrono::milliseconds(device->read_timeout_ms);
            }
        }
        // Waits without the device lock. close_interface can end this wait early through
        // queue.fail.
        ReceiveQueue::Result result = device->queue.read(buffer, length, deadline);
        *read = result.count;
        // The lock is taken again for the resume and for recording any error. The reader may
        // already be gone if the interface was closed meanwhile.
        std::lock_guard<std::mutex> lock(device->mutex);
        if (device->reader) device->reader->resume();
        return transfer_status(*device, result.error);
    }

    // Returns an empty string for an unknown handle. Otherwise it returns the reason the last
    // failing operation left.
    std::string last_error_text(FT_HANDLE handle) override {
        auto device = find(handle);
        if (!device) return "";
        std::lock_guard<std::mutex> lock(device->mutex);
        return device->last_error;
    }

  private:
    static FT_STATUS transfer_status(OpenInterface& device, int error) {
        // Zero means no error; any other value is a libusb code and is recorded as a bulk-in
        // failure.
        return error == 0 ? FT_OK : device.usb_failed("Bulk-in transfer", error);
    }

    void close_interface(OpenInterface& device) {
        // Returns at once for an interface already closed, so calling it twice is harmless.
        if (!device.ftdi) return;
        if (device.reader) {
            device.reader->stop();
            device.reader.reset();
            events->stop();
        }
        // The queue is failed after the reader stops, so every later read or queue-status call
        // reports FT_IO_ERROR.
        device.queue.fail(LIBUSB_ERROR_NO_DEVICE);  // wakes a read still waiting
        int rc = ftdi_usb_close(device.ftdi);
        if (rc < 0) log_failure("ftdi_usb_close", rc, device.ftdi);
        ftdi_free(device.ftdi);
        device.ftdi = nullptr;
    }

    // The returned shared_ptr keeps the interface alive even after close removes it from the
    // table.
    std::shared_ptr<OpenInterface> find(FT_HANDLE handle) {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto it = opened.find(handle);
        return it == opened.end() ? nullptr : it->second;
    }

    // The table lock is released before the device lock is taken, so a slow operation on one
    // interface does not block finds on others. The operation runs under the device lock only.
    template <typename Operation>
    FT_STATUS with_device(FT_HANDLE handle, Operation operation) {
        auto device = find(handle);
        if (!device) return FT_INVALID_HANDLE;
        std::lock_guard<std::mutex> lock(device->mutex);
        if (!device->ftdi) return FT_INVALID_HANDLE;
        return operation(*device);
    }

    // The permission message is logged once per bus and address pair for the backend's lifetime,
    // however often the open is retried.
    FT_STATUS open_failed(const ListedInterface& entry, int rc, ftdi_context* ftdi) {
        log_failure("ftdi_usb_open_dev", rc, ftdi);
        // libftdi1 reports every failing libusb_open alike; a second open tells why.
        libusb_device_handle* probe_handle = nullptr;
        const int probe = libusb_open(entry.device, &probe_handle);
        if (probe == LIBUSB_SUCCESS) libusb_close(probe_handle);
        auto failure = libftdi_mapping::classify_open_failure(rc, probe);
        if (failure == libftdi_mapping::OpenFailure::permission &&
            permission_reported.insert({entry.facts.bus, entry.facts.address}).second) {
            LOG(ERROR) << libftdi_mapping::permission_message(entry.facts);
        }
        return libftdi_mapping::open_failure_status(failure);
    }

    // Lists every interface of every FTDI device; without a usable USB stack, none.
    FT_STATUS enumerate() {
        // The previous listing is dropped first, so indexes only ever refer to this enumeration.
        // enumerated is set even when libusb_init fails, so open will not retry, but
        // create_device_info_list calls this again and retries the init.
        release_listing();
        enumerated = true;
        if (!usb) {
            int rc = libusb_init(&usb);
            if (rc < 0) {
                LOG(DEBUG) << "libusb_init failed (" << rc << "): " << libusb_error_name(rc);
                usb = nullptr;
                // Without libusb the list stays empty and the status is FT_OK.
                return FT_OK;
            }
            // Created once, together with the context it serves.
            events = std::make_unique<UsbEventThread>(usb);
        }
        libusb_device** devices = nullptr;
        ssize_t n = libusb_get_device_list(usb, &devices);
        if (n < 0) {
            LOG(DEBUG) << "libusb_get_device_list failed (" << n
                       << "): " << libusb_error_name(static_cast<int>(n));
            return FT_IO_ERROR;
        }
        for (ssize_t i = 0; i < n; ++i) {
            UsbDeviceFacts facts;
            // Skips devices whose descriptor cannot be read and devices with another vendor id.
            if (!read_facts(devices[i], facts)) continue;
            for (const auto& presented : libftdi_mapping::present_device(facts)) {
                listed.push_back(
                    {libusb_ref_device(devices[i]), presented.interface, facts, presented.node});
            }
        }
        libusb_free_device_list(devices, 1);
        // libusb lists devices in no fixed order; the vendor driver's list follows the ports.
        std::stable_sort(listed.begin(), listed.end(),
                         [](const auto& a, const auto& b) { return a.node.LocId < b.node.LocId; });
        return FT_OK;
    }

    // Returns false only for an unreadable descriptor or a non-FTDI vendor. When the config or the
    // strings cannot be read, those facts keep their defaults and the device is still listed.
    static bool read_facts(libusb_device* device, UsbDeviceFacts& facts) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) < 0) return false;
        if (descriptor.idVendor != libftdi_mapping::ftdi_vendor_id) return false;
        facts.bus = libusb_get_bus_number(device);
        facts.address = libusb_get_device_address(device);
        facts.product_id = descriptor.idProduct;
        facts.bcd_device = descriptor.bcdDevice;
        facts.high_speed = libusb_get_device_speed(device) >= LIBUSB_SPEED_HIGH;
        libusb_config_descriptor* config = nullptr;
        int rc = libusb_get_config_descriptor(device, 0, &config);
        if (rc == LIBUSB_SUCCESS) {
            facts.interfaces = config->bNumInterfaces;
            libusb_free_config_descriptor(config);
        } else {
            LOG(DEBUG) << "libusb_get_config_descriptor failed (" << rc
                       << "): " << libusb_error_name(rc);
        }
        libusb_device_handle* handle = nullptr;
        rc = libusb_open(device, &handle);
        if (rc == LIBUSB_SUCCESS) {
            facts.serial = usb_string(handle, descriptor.iSerialNumber);
            facts.product = usb_string(handle, descriptor.iProduct);
            libusb_close(handle);
        } else {
            LOG(DEBUG) << "Cannot read the strings of USB device on bus "
                       << static_cast<unsigned>(facts.bus) << ", device "
                       << static_cast<unsigned>(facts.address) << " (" << rc
                       << "): " << libusb_error_name(rc);
        }
        return true;
    }

    void release_listing() {
        for (ListedInterface& entry : listed) libusb_unref_device(entry.device);
        listed.clear();
    }

    // table_mutex guards the context, the event thread, the listing, the handle table and the set
    // of reported permission failures.
    std::mutex table_mutex;
    libusb_context* usb = nullptr;
    std::unique_ptr<UsbEventThread> events;
    bool enumerated = false;
    std::vector<ListedInterface> listed;
    std::map<FT_HANDLE, std::shared_ptr<OpenInterface>> opened;
    std::set<std::pair<uint8_t, uint8_t>> permission_reported;
};

}  // namespace

std::unique_ptr<D2xxBackend> make_libftdi_backend() { return std::make_unique<LibftdiBackend>(); }
