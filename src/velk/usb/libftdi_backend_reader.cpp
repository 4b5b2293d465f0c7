/*
 * BulkReader keeps a fixed set of bulk-in transfers moving between libusb and its idle list. start
 * allocates and submits them. finished, reached through the static done callback on the
 * event-handling thread, hands each transfer's data to the ReceiveQueue, then resubmits the
 * transfer or parks it. resume resubmits parked transfers once the queue has room, and stop
 * cancels the submitted ones and waits for them, all under one mutex. UsbEventThread counts its
 * users and runs one thread that pumps libusb events from the first start to the last stop.
 */
#include "velk/usb/libftdi_backend_reader.h"

#include <algorithm>

namespace {

// How long the event thread sleeps in libusb before it looks whether it should stop.
constexpr int event_wait_us = 50000;

}  // namespace

BulkReader::BulkReader(libusb_device_handle* handle, unsigned char endpoint, size_t packet_size,
                       ReceiveQueue& queue)
    : handle(handle), endpoint(endpoint), packet_size(packet_size), queue(queue) {}

BulkReader::~BulkReader() { stop(); }

int BulkReader::start(size_t transfer_size) {
    // Frees the transfers and buffers of an earlier start; stop leaves stopping true, which is why
    // it is reset below.
    stop();
    // Rounds down to whole packets, at least one: 16384 bytes with 512-byte packets gives 32
    // packets, and 100 bytes gives 1 packet of 512.
    const size_t packets = std::max<size_t>(1, transfer_size / packet_size);
    std::lock_guard lock(mutex);
    stopping = false;
    buffers.reserve(transfers_in_flight);  // the transfers point into these buffers
    for (int i = 0; i < transfers_in_flight; ++i) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        // Transfers made so far stay listed, so a later stop or the destructor frees them.
        if (!transfer) return LIBUSB_ERROR_NO_MEM;
        buffers.emplace_back(packets * packet_size);
        libusb_fill_bulk_transfer(transfer, handle, endpoint, buffers.back().data(),
                                  static_cast<int>(buffers.back().size()), &BulkReader::done, this,
                                  0);
        transfers.push_back(transfer);
        idle.push_back(transfer);
    }
    // A failed submit records its code in the queue, which ends this loop and leaves the remaining
    // transfers idle; a pending queue error submits none.
    while (!idle.empty() && queue.error() == 0) {
        libusb_transfer* transfer = idle.back();
        idle.pop_back();
        submit(transfer);
    }
    return queue.error();
}

void BulkReader::submit(libusb_transfer* transfer) {
    const int rc = libusb_submit_transfer(transfer);
    if (rc == LIBUSB_SUCCESS) {
        ++in_flight;
    } else {
        // Back to idle, so stop does not cancel it and in_flight stays exact.
        idle.push_back(transfer);
        queue.fail(rc);
    }
}

void BulkReader::resume() {
    std::lock_guard lock(mutex);
    // The stopping check keeps a resume racing with stop from handing libusb new transfers after
    // the cancellations.
    while (!stopping && !idle.empty() && queue.has_room() && queue.error() == 0) {
        libusb_transfer* transfer = idle.back();
        idle.pop_back();
        submit(transfer);
    }
}

void BulkReader::done(libusb_transfer* transfer) {
    // user_data was set to this in start.
    static_cast<BulkReader*>(transfer->user_data)->finished(transfer);
}

void BulkReader::finished(libusb_transfer* transfer) {
    std::lock_guard lock(mutex);
    --in_flight;
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            queue.push_transfer(std::span<const BYTE>(transfer->buffer,
                                                      static_cast<size_t>(transfer->actual_length)),
                                packet_size);
            break;
        // Only stop cancels, so this is no error.
        case LIBUSB_TRANSFER_CANCELLED:
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            queue.fail(LIBUSB_ERROR_NO_DEVICE);
            break;
        case LIBUSB_TRANSFER_STALL:
            queue.fail(LIBUSB_ERROR_PIPE);
            break;
        case LIBUSB_TRANSFER_OVERFLOW:
            queue.fail(LIBUSB_ERROR_OVERFLOW);
            break;
        default:
            queue.fail(LIBUSB_ERROR_IO);
            break;
    }
    // push_transfer has already copied the data, so the same buffer can be refilled; while the
    // queue is full the transfer waits in idle for resume.
    if (!stopping && queue.has_room() && queue.error() == 0) {
        submit(transfer);
    } else {
        idle.push_back(transfer);
    }
    // Wakes stop, which waits for in_flight to reach zero.
    settled.notify_all();
}

void BulkReader::stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    for (libusb_transfer* transfer : transfers) {
        if (std::find(idle.begin(), idle.end(), transfer) == idle.end()) {
            libusb_cancel_transfer(transfer);
        }
    }
    // The wait releases the mutex so finished can run on the event thread; completions only arrive
    // while something handles libusb events.
    settled.wait(lock, [this] { return in_flight == 0; });
    // Freed only once all came back, since libusb uses submitted transfers and their buffers.
    for (libusb_transfer* transfer : transfers) libusb_free_transfer(transfer);
    transfers.clear();
    buffers.clear();
    idle.clear();
}

UsbEventThread::~UsbEventThread() {
    running = false;
    if (thread.joinable()) {
        // Wakes the handler at once instead of after up to 50 ms.
        libusb_interrupt_event_handler(context);
        thread.join();
    }
}

void UsbEventThread::start() {
    std::lock_guard lock(mutex);
    // Later starts only count.
    if (users++ > 0) return;
    running = true;
    thread = std::thread([this] {
        // 50000 µs, i.e. 50 ms: the loop sees running turn false within that even without an
        // interrupt.
        timeval wait{0, event_wait_us};
        while (running) libusb_handle_events_timeout_completed(context, &wait, nullptr);
    });
}

void UsbEventThread::stop() {
    std::lock_guard lock(mutex);
    // A stop without a matching start is ignored; only the last one joins.
    if (users == 0 || --users > 0) return;
    running = false;
    libusb_interrupt_event_handler(context);
    thread.join();
}
