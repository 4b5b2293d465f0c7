/*
 * Keeps the newest hit records in a ring: it grows up to capacity, then each add overwrites the
 * oldest at next_.
 */
#include "tdc/hit_log.h"

#include <algorithm>

namespace ksim {

void HitLog::add(unsigned channel, const TdcHit& hit, std::optional<uint64_t> shared) {
    if (records_.size() < capacity_) {
        records_.push_back({channel, hit, shared});
        return;
    }
    records_[next_] = {channel, hit, shared};
    next_ = (next_ + 1) % capacity_;
}

std::vector<HitLog::Record> HitLog::last(size_t n, size_t older) const {
    older = std::min(older, records_.size());
    n = std::min(n, records_.size() - older);
    std::vector<Record> out;
    out.reserve(n);
    // next_ is the oldest record once the log wraps, and 0 before.
    const size_t end = next_ + records_.size() - older;
    for (size_t i = end - n; i < end; ++i) out.push_back(records_[i % records_.size()]);
    return out;
}

void HitLog::clear() {
    records_.clear();
    next_ = 0;
}

}  // namespace ksim
