#include "velk/usb/libftdi_receive_queue.h"

#include <algorithm>
#include <climits>
#include <vector>

ReceiveQueue::Result ReceiveQueue::fill(const Source& source) {
    Result result;
    if (bytes.size() >= capacity) return result;
    std::vector<BYTE> chunk(fill_chunk);
    int n = source(chunk.data(), fill_chunk);
    if (n < 0) {
        result.error = n;
        return result;
    }
    n = std::min(n, fill_chunk);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    result.count = static_cast<DWORD>(n);
    return result;
}

ReceiveQueue::Result ReceiveQueue::read(BYTE* out, DWORD len, const Source& source,
                                        const std::function<bool()>& timed_out) {
    Result result;
    const DWORD queued = std::min(len, size());
    std::copy_n(bytes.begin(), queued, out);
    bytes.erase(bytes.begin(), bytes.begin() + queued);
    result.count = queued;
    while (result.count < len && !timed_out()) {
        const int wanted = static_cast<int>(std::min<DWORD>(len - result.count, INT_MAX));
        const int n = source(out + result.count, wanted);
        if (n < 0) {
            result.error = n;
            break;
        }
        result.count += static_cast<DWORD>(std::min(n, wanted));
    }
    return result;
}
