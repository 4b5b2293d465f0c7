// The host-side receive queue of one opened interface. The D2XX driver counts as "waiting"
// the bytes the host already holds; libftdi1 has no such count, so the backend keeps the
// bytes it pulled from the device here until a read asks for them.
#pragma once

#include <deque>
#include <functional>

#include "velk/usb/d2xx.h"

class ReceiveQueue {
  public:
    // Pulls up to size bytes from the device into buf; the count, or a negative libftdi code.
    using Source = std::function<int(BYTE* buf, int size)>;

    struct Result {
        DWORD count = 0;  // bytes delivered, also when the source failed afterwards
        int error = 0;    // the source's negative code, 0 when it did not fail
    };

    // Moves what the device holds now into the queue, unless the queue is already full.
    Result fill(const Source& source);

    // Up to len bytes: the queued ones first, then straight from the source until len bytes
    // arrived or timed_out() says the read time-out has ended.
    Result read(BYTE* out, DWORD len, const Source& source, const std::function<bool()>& timed_out);

    DWORD size() const { return static_cast<DWORD>(bytes.size()); }
    void clear() { bytes.clear(); }

    // Bytes one fill asks for, and the size above which fill stops asking.
    static constexpr int fill_chunk = 65536;
    static constexpr DWORD capacity = 1u << 20;

  private:
    std::deque<BYTE> bytes;
};
