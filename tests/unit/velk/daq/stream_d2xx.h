// A D2XX backend for the acquisition chain's tests: reads are served from a thread-safe byte
// stream, first from a script of read results (each entry the exact bytes one read returns,
// possibly none), then from the stream itself, waiting a little for bytes like the driver's
// read timeout. Reads may be slowed one by one, so that reads made in parallel complete out of
// order, or made to throw. Installed for the lifetime of the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_d2xx.h"
#include "ft_node.h"
#include "velk/usb/ftdi_board.h"

class StreamD2xx : public FakeD2xx {
  public:
    void push(const std::vector<BYTE>& bytes) {
        {
            std::lock_guard guard(mutex);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        arrived.notify_all();
    }
    void script(std::vector<std::vector<BYTE>> reads) {
        std::lock_guard guard(mutex);
        scripted.assign(reads.begin(), reads.end());
    }
    void fail_reads(FT_STATUS status) {
        std::lock_guard guard(mutex);
        read_status = status;
    }
    // Every read throws this, as a fault below the D2XX calls would (memory exhausted, say).
    void throw_from_reads(std::exception_ptr failure) {
        std::lock_guard guard(mutex);
        read_failure = std::move(failure);
    }
    // The n-th read from now on returns only after delays[n], its bytes taken when it began.
    void delay_reads(std::vector<std::chrono::milliseconds> delays) {
        std::lock_guard guard(mutex);
        read_delays.assign(delays.begin(), delays.end());
    }
    size_t reads() const {
        std::lock_guard guard(mutex);
        return read_calls;
    }

    // How long a read waits for bytes that are not there yet.
    std::chrono::milliseconds read_wait{1};

    FT_STATUS read(FT_HANDLE, BYTE* buffer, DWORD length, DWORD* read_out) override {
        std::unique_lock lock(mutex);
        ++read_calls;
        *read_out = 0;
        if (read_failure) std::rethrow_exception(read_failure);
        if (read_status != FT_OK) return read_status;
        std::chrono::milliseconds delay{0};
        if (!read_delays.empty()) {
            delay = read_delays.front();
            read_delays.pop_front();
        }
        if (!scripted.empty()) {
            std::vector<BYTE> chunk = std::move(scripted.front());
            scripted.pop_front();
            const DWORD n = std::min<DWORD>(length, static_cast<DWORD>(chunk.size()));
            std::copy_n(chunk.begin(), n, buffer);
            *read_out = n;
        } else {
            arrived.wait_for(lock, read_wait, [&] { return stream.size() >= length; });
            const DWORD n = std::min<DWORD>(length, static_cast<DWORD>(stream.size()));
            std::copy_n(stream.begin(), n, buffer);
            stream.erase(stream.begin(), stream.begin() + n);
            *read_out = n;
        }
        lock.unlock();
        std::this_thread::sleep_for(delay);
        return FT_OK;
    }

  private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::deque<BYTE> stream;
    std::deque<std::vector<BYTE>> scripted;
    FT_STATUS read_status = FT_OK;
    std::exception_ptr read_failure;
    std::deque<std::chrono::milliseconds> read_delays;
    size_t read_calls = 0;
};

// The stream backend installed, and a board whose channel 0 reads from it.
class StreamBoardScope {
  public:
    StreamBoardScope() {
        auto backend = std::make_unique<StreamD2xx>();
        stream_ = backend.get();
        previous_ = install_d2xx_backend(std::move(backend));
        board_ = std::make_unique<FTDI2XXBoard>(0, make_node("KX0042A", "B-KSX-T-002-01 A", 0x21));
    }
    ~StreamBoardScope() {
        board_.reset();
        install_d2xx_backend(std::move(previous_));
    }
    StreamBoardScope(const StreamBoardScope&) = delete;
    StreamBoardScope& operator=(const StreamBoardScope&) = delete;

    StreamD2xx& stream() { return *stream_; }
    FTDI2XXBoard* board() { return board_.get(); }

  private:
    StreamD2xx* stream_;
    std::unique_ptr<D2xxBackend> previous_;
    std::unique_ptr<FTDI2XXBoard> board_;
};
