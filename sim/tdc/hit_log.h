// The hits the TDC put into the DAQ stream, the most recent of them (as many as the profile's
// hit_log_capacity), for tests and the control interface to compare with what the host made of
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tdc/tdc_hit.h"

namespace ksim {

class HitLog {
  public:
    static constexpr size_t kDefaultCapacity = size_t{1} << 18;

    explicit HitLog(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    struct Record {
        unsigned channel;
        TdcHit hit;
        // The slot of the coincidence source for a shared pulse (the same on both boards).
        std::optional<uint64_t> shared;
    };

    void add(unsigned channel, const TdcHit& hit, std::optional<uint64_t> shared = std::nullopt);
    // The last n records (fewer if fewer were sent), oldest first; with `older`, the n before
    // the newest `older` records.
    std::vector<Record> last(size_t n, size_t older = 0) const;
    size_t size() const { return records_.size(); }
    size_t capacity() const { return capacity_; }
    void clear();

  private:
    size_t capacity_;
    std::vector<Record> records_;  // grows to capacity_, then wraps at next_
    size_t next_ = 0;
};

}  // namespace ksim
