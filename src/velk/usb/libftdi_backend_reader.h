// Keeps several bulk-in transfers of one interface in flight, as FTDI's own driver does, so the
// chip never waits for the host between two transfers; what they bring goes to a ReceiveQueue.
// A transfer that comes back while the queue is full stays idle until a read makes room.
// Completions run on whatever thread handles the libusb events (see UsbEventThread).
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "velk/usb/libftdi_receive_queue.h"

class BulkReader {
  public:
    static constexpr int transfers_in_flight = 4;

    BulkReader(libusb_device_handle* handle, unsigned char endpoint, size_t packet_size,
               ReceiveQueue& queue);
    ~BulkReader();
    BulkReader(const BulkReader&) = delete;
    BulkReader& operator=(const BulkReader&) = delete;

    // Starts the transfers, each of transfer_size bytes (whole packets); a libusb code.
    int start(size_t transfer_size);
    // Resubmits the idle transfers while the queue has room.
    void resume();
    // Cancels every transfer and waits until all came back.
    void stop();

  private:
    static void LIBUSB_CALL done(libusb_transfer* transfer);
    void finished(libusb_transfer* transfer);
    // The lock is held.
    void submit(libusb_transfer* transfer);

    libusb_device_handle* const handle;
    const unsigned char endpoint;
    const size_t packet_size;
    ReceiveQueue& queue;

    std::mutex mutex;
    std::condition_variable settled;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<libusb_transfer*> idle;
    int in_flight = 0;
    bool stopping = false;
};

// Handles libusb's events on a thread of its own while any reader runs, so transfers complete
// whether or not a read is waiting.
class UsbEventThread {
  public:
    explicit UsbEventThread(libusb_context* context) : context(context) {}
    ~UsbEventThread();
    UsbEventThread(const UsbEventThread&) = delete;
    UsbEventThread& operator=(const UsbEventThread&) = delete;

    // Counted: the thread runs from the first start to the matching last stop.
    void start();
    void stop();

  private:
    libusb_context* const context;
    std::mutex mutex;  // start and stop come from the threads opening and closing interfaces
    int users = 0;
    std::atomic<bool> running{false};
    std::thread thread;
};
