// Two boards' cores with their PLLs and TDCs on one time base, connected by a coincidence
// cable, driven by the host's requests as bytes: the master runs on its internal clock and
// sends it out on CLK_MON, the slave locks to it.
#pragma once

#include <map>
#include <utility>

#include "tdc/crt_cable.h"
#include "tdc/shared_hits.h"
#include "tdc_bench.h"

namespace tdc_test {

struct CabledPair {
    static constexpr uint64_t kSourceSeed = 77;
    static constexpr uint64_t kMasterSeed = 5;
    static constexpr uint64_t kSlaveSeed = 6;

    explicit CabledPair(ksim::BoardProfile m = tdc_only_profile(),
                        ksim::BoardProfile s = tdc_only_profile())
        : master(std::move(m), kMasterSeed, &host), slave(std::move(s), kSlaveSeed, &host) {
        master.block.connect(cable, 0,
                             ksim::shared_hits_for(kSourceSeed, master.profile, kMasterSeed,
                                                   slave.profile, kSlaveSeed));
        slave.block.connect(cable, 1,
                            ksim::shared_hits_for(kSourceSeed, slave.profile, kSlaveSeed,
                                                  master.profile, kMasterSeed));
    }

    // The master at 200 MHz on its internal clock with CLK_MON on (50 MHz).
    void run_master() {
        master.set_bit(14, 2, true);
        master.run_pll(10, 3);
    }
    // The slave switched to the external clock and multiplying it by 4, as the host's PLL
    // set-up does for a slave.
    void run_slave() {
        slave.set_counter(1, 4);
        slave.set_counter(0, 1);
        slave.fast(2);
        slave.set_bit(14, 0, true);
        slave.set_bit(14, 1, true);
        master.wait(milliseconds(1));
    }
    void set_plugged(bool plugged) { cable.set_plugged(plugged, master.clock.now()); }

    // Steps both boards by 1 ms `ms` times, reading both streams; returns the frame counts.
    std::pair<size_t, size_t> acquire(int ms) {
        std::pair<size_t, size_t> n{0, 0};
        for (int i = 0; i < ms; ++i) {
            master.wait(milliseconds(1));
            n.first += master.frames_after(milliseconds(0)).size();
            n.second += slave.frames_after(milliseconds(0)).size();
        }
        return n;
    }

    HostTime host = ksim::EmulatedClock::HostClock::now();
    ksim::CrtCable cable;
    TdcBench master;
    TdcBench slave;
};

// The shared pulses among a board's last n hits, by channel and source slot.
inline std::map<std::pair<unsigned, uint64_t>, ksim::TdcHit> shared_hits(TdcBench& b, size_t n) {
    std::map<std::pair<unsigned, uint64_t>, ksim::TdcHit> hits;
    for (const ksim::HitLog::Record& r : b.tdc().hits().last(n)) {
        if (r.shared) hits[{r.channel, *r.shared}] = r.hit;
    }
    return hits;
}

// Where a hit's coarse counter started counting, in ps after the epoch.
inline double origin_ps(const ksim::TdcHit& hit) {
    return hit.source_ps + hit.jitter_ps - hit.rise_ps;
}

}  // namespace tdc_test
