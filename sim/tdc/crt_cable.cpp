/*
 * Keeps everything the two ends publish under one mutex. Version counters tell collect whether an
 * end's reference or the plug state changed since that end last looked. Pulses sit in one shared
 * queue, numbered from first_pulse_, which each end reads through its own next_pulse_ cursor.
 * set_plugged and publish_monitor raise versions, send_pulse appends pulses, and collect hands an
 * end what is new, then drops the pulses both ends have taken.
 */
#include "tdc/crt_cable.h"

#include <algorithm>

namespace ksim {

bool CrtCable::plugged() const {
    std::lock_guard guard(mutex_);
    return plugged_;
}

// The caller must already hold mutex_.
void CrtCable::touch_received(unsigned end, time_point at) {
    ++received_version_[end];
    received_at_[end] = at;
}

void CrtCable::set_plugged(bool plugged, time_point at) {
    std::lock_guard guard(mutex_);
    if (plugged == plugged_) return;
    plugged_ = plugged;
    ++plug_version_;
    plug_at_ = at;
    // Plugging or unplugging changes what both ends receive: the partner's monitor output or an
    // empty reference.
    touch_received(0, at);
    touch_received(1, at);
}

void CrtCable::publish_monitor(unsigned end, const PllModel::Reference& output, time_point at) {
    std::lock_guard guard(mutex_);
    if (monitor_[end] == output) return;
    monitor_[end] = output;
    // Only the opposite end receives this output, and only while plugged; a later plug-in raises
    // its version through set_plugged.
    if (plugged_) touch_received(1 - end, at);
}

CrtCable::time_point CrtCable::send_pulse(unsigned end, const EmulatedClock& clock) {
    std::lock_guard guard(mutex_);
    // Taken under the lock, so that no end has looked at a later time than the pulse's.
    const time_point now = clock.now();
    if (!plugged_) return now;
    pulses_.push_back({now, end});
    if (pulses_.size() > kMaxPulses) {
        pulses_.pop_front();
        pulses_.pop_front();
        first_pulse_ += 2;
        // Cursors that pointed at dropped pulses move up to first_pulse_, so that n - first_pulse_
        // stays a valid index.
        for (uint64_t& next : next_pulse_) next = std::max(next, first_pulse_);
    }
    return now;
}

CrtCable::Inbox CrtCable::collect(unsigned end, const EmulatedClock& clock) {
    std::lock_guard guard(mutex_);
    Inbox in;
    in.now = clock.now();
    if (received_taken_[end] != received_version_[end]) {
        received_taken_[end] = received_version_[end];
        in.reference = plugged_ ? monitor_[1 - end] : PllModel::Reference{};
        in.reference_at = received_at_[end];
    }
    if (plug_taken_[end] != plug_version_) {
        plug_taken_[end] = plug_version_;
        in.partner = plugged_;
        in.partner_at = plug_at_;
    }
    // One past the newest pulse's number. Example: first_pulse_ 10 with three queued pulses holds
    // pulses 10 to 12, so last is 13.
    const uint64_t last = first_pulse_ + pulses_.size();
    for (uint64_t n = next_pulse_[end]; n < last; ++n)
        in.pulses.push_back(pulses_[n - first_pulse_]);
    next_pulse_[end] = last;
    // Pulses both ends took are of no more use.
    const uint64_t taken = std::min(next_pulse_[0], next_pulse_[1]);
    while (first_pulse_ < taken) {
        pulses_.pop_front();
        ++first_pulse_;
    }
    return in;
}

}  // namespace ksim
