// A scripted D2XX backend for unit tests: a device list, a log of every call, the bytes
// written, a receive queue that reads are served from, and per-call limits and failures.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velk/usb/d2xx.h"

class FakeD2xx : public D2xxBackend {
  public:
    struct Device {
        std::string serial;
        std::string description;
        DWORD locid = 0;
        WORD product_id = FT2232_PRODUCT_ID;
        FT_STATUS ee_status = FT_OK;
        DWORD flags = 0;
        FT_STATUS open_status = FT_OK;  // FT_DEVICE_NOT_OPENED: another program holds it
    };

    std::vector<Device> devices;
    std::vector<std::string> calls;  // e.g. "SetBitMode ff 40", "Write 5", "Read 2/2"
    std::vector<BYTE> written;       // every byte accepted by Write, in order
    std::deque<BYTE> rx;             // what Read and GetQueueStatus see
    std::deque<DWORD> write_limits;  // bytes accepted by the next Write calls (then: all)
    std::deque<DWORD> read_limits;   // bytes returned by the next Read calls (then: all)
    std::map<std::string, FT_STATUS> failures;   // call name -> status it returns
    std::map<std::string, std::string> reasons;  // call name -> reason its failure leaves
    // Called with the bytes of each accepted write, e.g. to queue the device's reply.
    std::function<void(const std::vector<BYTE>&)> on_write;

    // Queues bytes for the reads.
    void reply(const std::vector<BYTE>& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
    // Number of calls whose log entry starts with prefix.
    int count_calls(const std::string& prefix) const;

    FT_STATUS create_device_info_list(DWORD* count) override;
    FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) override;
    FT_STATUS open(int index, FT_HANDLE* handle) override;
    FT_STATUS ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data) override;
    FT_STATUS close(FT_HANDLE handle) override;
    FT_STATUS reset_device(FT_HANDLE handle) override;
    FT_STATUS set_bit_mode(FT_HANDLE handle, BYTE mask, BYTE mode) override;
    FT_STATUS set_usb_parameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) override;
    FT_STATUS set_chars(FT_HANDLE handle, BYTE event_char, BYTE event_enable, BYTE error_char,
                        BYTE error_enable) override;
    FT_STATUS set_timeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) override;
    FT_STATUS set_latency_timer(FT_HANDLE handle, BYTE ms) override;
    FT_STATUS set_flow_control(FT_HANDLE handle, WORD flow, BYTE xon, BYTE xoff) override;
    FT_STATUS get_queue_status(FT_HANDLE handle, DWORD* bytes) override;
    FT_STATUS write(FT_HANDLE handle, const BYTE* buffer, DWORD length, DWORD* written) override;
    FT_STATUS read(FT_HANDLE handle, BYTE* buffer, DWORD length, DWORD* read) override;
    std::string last_error_text(FT_HANDLE handle) override;

  private:
    FT_STATUS record(const std::string& name, const std::string& entry);

    std::string last_error;
};

// Installs a FakeD2xx as the process backend for the lifetime of the object, and makes
// velk::sleep_ms record its waits instead of sleeping.
class FakeD2xxScope {
  public:
    FakeD2xxScope();
    ~FakeD2xxScope();
    FakeD2xx& fake() { return *fake_; }
    const std::vector<unsigned>& sleeps() const { return *sleeps_; }

  private:
    FakeD2xx* fake_;
    std::unique_ptr<D2xxBackend> previous_;
    std::shared_ptr<std::vector<unsigned>> sleeps_;
};
