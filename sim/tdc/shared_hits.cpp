/*
 * Uses one PulseTrains on input 0 as the source both boards share, then adds each board's own
 * Gaussian jitter drawn from that side's seed. Because both boards see the same true time, the
 * coincidence test compares only the two jitters of a slot.
 */
#include "tdc/shared_hits.h"

#include <cmath>
#include <numbers>

#include "tdc/seeded_draw.h"

namespace ksim {

namespace {

constexpr uint64_t kJitterKey = 0x4A49ull << 48;  // "JI"

}  // namespace

SharedHits::SharedHits(uint64_t source_seed, uint32_t rate, Side own, Side other, double window_ps,
                       std::vector<bool> channels)
    : source_(source_seed, rate),
      own_(own),
      other_(other),
      window_ps_(window_ps),
      channels_(std::move(channels)) {}

double SharedHits::draw(const Side& side, uint64_t slot) {
    // A sigma of zero or less means no jitter and no draws.
    if (side.jitter_ps <= 0) return 0;
    // Box-Muller from two uniform draws; 1 - u keeps the logarithm finite.
    const double u = 1 - seeded_unit(side.seed, kJitterKey, 2 * slot);
    // Indices 2·slot and 2·slot + 1 give every slot its own pair of uniform draws.
    const double v = seeded_unit(side.seed, kJitterKey, 2 * slot + 1);
    return side.jitter_ps * std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
}

Pulse SharedHits::pulse(uint64_t slot) const {
    // Input 0 of the source seed: both ends built from the same source_seed draw the same pulse.
    Pulse p = source_.pulse(0, slot);
    p.jitter_ps = jitter_ps(slot);
    p.offset_ps += p.jitter_ps;
    return p;
}

bool SharedHits::coincident(uint64_t slot) const {
    // The window is inclusive: jitters of +30 and −20 ps differ by 50 ps and pass a 50 ps window.
    return std::abs(jitter_ps(slot) - other_jitter_ps(slot)) <= window_ps_;
}

SharedHits shared_hits_for(uint64_t source_seed, const BoardProfile& own, uint64_t own_seed,
                           const BoardProfile& other, uint64_t other_seed) {
    // Without a channel list every channel is reached; with one, only the listed channels are, and
    // entries past tdc_channels are ignored.
    std::vector<bool> channels(own.tdc_channels, !own.coincidence_channels.has_value());
    for (const uint8_t c : own.coincidence_channels.value_or(std::vector<uint8_t>{})) {
        if (c < channels.size()) channels[c] = true;
    }
    // The rate and window come from this board's profile; only the other side's jitter comes from
    // the other profile.
    return SharedHits(source_seed, own.coincidence_rate, {own_seed, own.coincidence_jitter_ps},
                      {other_seed, other.coincidence_jitter_ps}, own.coincidence_window_ns * 1000,
                      std::move(channels));
}

}  // namespace ksim
