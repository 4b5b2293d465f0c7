/*
 * Turns the configured writers into the byte stream the host reads. take() brings the emulated
 * clock into produce(), which emits frames round robin from the sending writers into a ring FIFO
 * until every frame due at the current rate is accounted. take() then drains as many bytes as the
 * link credit, counted in host time, allows. configure() and attach_source() rebuild the writer
 * and sender lists that emit_frame() and lose_frames() walk with one shared cursor. start() resets
 * frame indices, counters and stats and queues the junk byte. Due frames that find the FIFO full
 * are counted lost, and the fault settings act in push() and at each checkpoint.
 */
#include "core/daq_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

namespace ksim {

namespace {

// Each constructor reads this once, so set_default_link_rate only affects streams constructed
// afterwards.
std::atomic<uint64_t> default_link_rate{DaqStream::kFt2232hLinkRate};

// The link saves up at most this much time's worth of bytes while nobody reads.
constexpr double kLinkBurstSeconds = 0.01;

}  // namespace

void DaqStream::set_default_link_rate(uint64_t bytes_per_second) {
    default_link_rate = bytes_per_second;
}

DaqStream::DaqStream(const EmulatedClock& clock)
    : clock_(clock), link_rate_(default_link_rate), fifo_(kFifoBytes) {}

// TDC channels come first as silent sources, then one writer per writer_bits entry, so a user
// writer's id is the TDC count plus its entry index. The header width counts every writer, silent
// ones included: 4 TDC channels and 3 user writers give total 7 and a 3-bit header, and a 12-bit
// writer then packs into (3+12+7)/8 = 2 bytes.
void DaqStream::configure(const BoardProfile& profile, uint64_t seed) {
    seed_ = seed;
    profile_rate_ = profile.daq_frame_rate;
    frame_rate_ = profile_rate_;
    writers_.clear();
    for (size_t i = 0; i < profile.tdc_channels; ++i) {
        writers_.push_back({std::make_unique<SilentDaqSource>()});
    }
    const size_t total = size_t{profile.tdc_channels} + profile.writer_bits.size();
    const uint8_t header = total > 0 ? daq_header_bits(total) : 0;
    for (const uint8_t bits : profile.writer_bits) {
        const auto id = static_cast<unsigned>(writers_.size());
        // A writer whose frame would not fit 64 bits stays silent.
        if (bits == 0 || header + bits > 64) {
            writers_.push_back({std::make_unique<SilentDaqSource>()});
        } else {
            writers_.push_back(
                {std::make_unique<GeneratedDaqSource>(seed, id, daq_frame_layout(total, bits))});
        }
    }
    find_senders();
}

// at() throws for an index past the configured writers. The writer's next and made are kept as
// they were, but the sender list is rebuilt because the new source may or may not send.
void DaqStream::attach_source(size_t writer, std::unique_ptr<DaqSource> source) {
    writers_.at(writer).source = std::move(source);
    find_senders();
}

void DaqStream::find_senders() {
    senders_.clear();
    for (size_t i = 0; i < writers_.size(); ++i) {
        if (writers_[i].source->sends()) senders_.push_back(i);
    }
    // senders_ may have shrunk, and emit_frame indexes it with the cursor without a check.
    if (cursor_ >= senders_.size()) cursor_ = 0;
}

// The interval is 16 x N frames; a parameter of 0 gives interval 0, and produce() then emits
// nothing. A rate register of 5 caps the rate at 20000 frames/s, and an unlimited frame rate (0)
// takes that cap as its rate.
void DaqStream::start(uint8_t checkpoint_parameter, uint8_t rate_register) {
    enabled_ = true;
    checkpoint_interval_ = 16u * checkpoint_parameter;
    since_checkpoint_ = 0;
    cursor_ = 0;
    for (Writer& w : writers_) w.next = 0;
    effective_rate_ = frame_rate_;
    if (rate_register > 0) {
        const uint64_t limit = kRateStep * rate_register;
        effective_rate_ = effective_rate_ == 0 ? limit : std::min(effective_rate_, limit);
    }
    // Link credit and frame timing both count from this instant, so no credit builds up from
    // before the start.
    credit_time_ = clock_.host_now();
    started_ = clock_.at(credit_time_);
    for (Writer& w : writers_) w.source->start(started_);
    accounted_frames_ = 0;
    stats_ = Stats{};
    // The first byte out of the FIFO after enabling belongs to no frame.
    const uint8_t junk = daq_junk_byte(seed_);
    // Written directly rather than through push(), so the junk byte is neither counted in
    // stream_bytes_ nor hit by the drop fault.
    if (fifo_room() > 0) {
        fifo_[(fifo_head_ + fifo_count_) & (kFifoBytes - 1)] = junk;
        ++fifo_count_;
    }
}

void DaqStream::stop() {
    enabled_ = false;
    for (Writer& w : writers_) w.source->stop();
}

void DaqStream::drop_fifo() {
    fifo_head_ = 0;
    fifo_count_ = 0;
}

void DaqStream::clear_faults() {
    flip_every_ = drop_every_ = skip_checkpoint_every_ = 0;
    silent_ = false;
}

// The counter advances before the drop test, so drop_every_ 3 drops the 3rd, 6th, 9th stream byte
// whatever its kind. Callers have already checked the FIFO's room.
void DaqStream::push(uint8_t byte) {
    ++stream_bytes_;
    if (drop_every_ > 0 && stream_bytes_ % drop_every_ == 0) {
        ++stats_.dropped;
        return;
    }
    fifo_[(fifo_head_ + fifo_count_) & (kFifoBytes - 1)] = byte;
    ++fifo_count_;
}

// A stream-paced source keeps made at kPacedByStream, so it is always ready. For a self-pacing
// one, frames before oldest_kept were lost in its own buffer: with next 10 and oldest_kept 14,
// four frames are counted lost and next becomes 14.
void DaqStream::refresh_made(EmulatedClock::time_point now) {
    for (const size_t i : senders_) {
        Writer& w = writers_[i];
        w.made = w.source->made_by(now);
        if (w.made == DaqSource::kPacedByStream) continue;
        const uint64_t kept = w.source->oldest_kept();
        if (w.next < kept) {
            stats_.lost_frames += kept - w.next;
            w.next = kept;
        }
    }
}

DaqStream::Emit DaqStream::emit_frame() {
    size_t tried = 0;
    // Once every sender has been looked at without finding a ready one, the call reports idle;
    // senders_ must not be empty.
    while (!writers_[senders_[cursor_]].ready()) {
        if (++tried == senders_.size()) return Emit::kIdle;
        if (++cursor_ == senders_.size()) cursor_ = 0;
    }
    Writer& w = writers_[senders_[cursor_]];
    std::array<uint8_t, 8> frame;
    // The frame is packed before the room check. On kFifoFull neither next nor the cursor moves,
    // so the same k is asked for again on the next call.
    const size_t bytes = w.source->frame(w.next, frame);
    // Room for the frame and the checkpoint it may complete.
    if (fifo_room() < bytes + 1) return Emit::kFifoFull;
    if (drop_every_ == 0) {
        // The common case without a drop fault: straight into the FIFO.
        const size_t tail = fifo_head_ + fifo_count_;
        for (size_t i = 0; i < bytes; ++i) fifo_[(tail + i) & (kFifoBytes - 1)] = frame[i];
        fifo_count_ += bytes;
        // stream_bytes_ still advances here, so the drop counting stays in step if a drop fault is
        // switched on later.
        stream_bytes_ += bytes;
    } else {
        for (size_t i = 0; i < bytes; ++i) push(frame[i]);
    }
    w.source->sent(w.next);
    ++w.next;
    if (++cursor_ == senders_.size()) cursor_ = 0;
    ++stats_.frames;
    // With an interval of 32, a checkpoint follows the 32nd, 64th and later frames. Skipped
    // checkpoints still count in stats_.checkpoints, and skipping wins over flipping. With skip
    // every 2 and flip every 3, checkpoint 6 is skipped, not flipped. The checkpoint byte goes
    // through push(), so the drop fault can remove it too.
    if (++since_checkpoint_ == checkpoint_interval_) {
        since_checkpoint_ = 0;
        ++stats_.checkpoints;
        if (skip_checkpoint_every_ > 0 && stats_.checkpoints % skip_checkpoint_every_ == 0) {
            ++stats_.skipped_checkpoints;
        } else if (flip_every_ > 0 && stats_.checkpoints % flip_every_ == 0) {
            ++stats_.flipped;
            push(kDaqCheckpointByte ^ 0x10);
        } else {
            push(kDaqCheckpointByte);
        }
    }
    return Emit::kSent;
}

// Deals the lost turns out as the round robin would have from the cursor: each sender gets
// count/p, and the first count%p from the cursor get one more. With p 3, cursor 1 and count 5,
// senders 1 and 2 lose 2 and sender 0 loses 1, and the cursor ends at 0. Self-pacing writers lose
// nothing, but the cursor still moves past their turns.
void DaqStream::lose_frames(uint64_t count) {
    const size_t p = senders_.size();
    for (size_t j = 0; j < p; ++j) {
        Writer& w = writers_[senders_[j]];
        // A writer that makes its own frames keeps them in its buffer.
        if (w.made != DaqSource::kPacedByStream) continue;
        const size_t offset = (j + p - cursor_) % p;
        const uint64_t share = count / p + (offset < count % p ? 1 : 0);
        w.next += share;
        stats_.lost_frames += share;
    }
    cursor_ = (cursor_ + count) % p;
}

// 2.5 s at 4000 frames/s gives 2*4000 + 500000000*4000/1e9 = 10000. The remainder product stays
// below 1e9 times the rate, which is at most kMaxFrameRate, or at most 1020000 when the rate comes
// from the register alone.
uint64_t DaqStream::frames_due(EmulatedClock::time_point now) const {
    // Whole seconds and the rest apart, so that long runs neither overflow nor round.
    const auto ns = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count()));
    constexpr uint64_t kNsPerSecond = 1'000'000'000;
    return ns / kNsPerSecond * effective_rate_ + ns % kNsPerSecond * effective_rate_ / kNsPerSecond;
}

void DaqStream::produce(EmulatedClock::time_point now) {
    if (!enabled_ || silent_ || senders_.empty() || checkpoint_interval_ == 0) return;
    // While held, everything due is marked accounted, so the held time is neither sent later nor
    // counted lost.
    if (held_ && held_()) {
        accounted_frames_ = frames_due(now);
        return;
    }
    refresh_made(now);
    // Unlimited rate: frames are emitted until the FIFO is full or no writer is ready, and the
    // counter only tallies them.
    if (effective_rate_ == 0) {
        while (emit_frame() == Emit::kSent) ++accounted_frames_;
        return;
    }
    const uint64_t due = frames_due(now);
    while (accounted_frames_ < due) {
        const Emit e = emit_frame();
        if (e == Emit::kSent) {
            ++accounted_frames_;
            continue;
        }
        // Nothing was made: the capacity goes unused, nothing is lost.
        if (e == Emit::kIdle) accounted_frames_ = due;
        break;
    }
    // The frames that are due but found the FIFO full are lost: with 100 due and 90 accounted, ten
    // turns are dropped.
    if (accounted_frames_ < due) {
        lose_frames(due - accounted_frames_);
        accounted_frames_ = due;
    }
}

size_t DaqStream::take(std::span<uint8_t> room) {
    const auto host = clock_.host_now();
    const EmulatedClock::time_point now = clock_.at(host);
    produce(now);
    size_t n = std::min(room.size(), fifo_count_);
    // Credit grows with host time at the link rate and is capped at 10 ms worth or 4096 bytes,
    // whichever is larger: 400000 bytes at 40 MB/s. The fractional part of the credit carries over
    // to the next call.
    if (link_rate_ > 0) {
        const double dt = std::chrono::duration<double>(host - credit_time_).count();
        credit_time_ = host;
        const double rate = static_cast<double>(link_rate_);
        credit_ = std::min(credit_ + dt * rate, std::max(rate * kLinkBurstSeconds, 4096.0));
        n = std::min(n, static_cast<size_t>(credit_));
        credit_ -= static_cast<double>(n);
    }
    // The ring is copied out in at most two pieces, split where the buffer wraps.
    for (size_t i = 0; i < n;) {
        const size_t piece = std::min(n - i, fifo_.size() - fifo_head_);
        std::copy_n(fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_head_), piece,
                    room.begin() + static_cast<std::ptrdiff_t>(i));
        fifo_head_ = (fifo_head_ + piece) & (kFifoBytes - 1);
        fifo_count_ -= piece;
        i += piece;
    }
    stats_.sent_bytes += n;
    // What left the FIFO makes room for frames that are due.
    if (n > 0) produce(now);
    return n;
}

}  // namespace ksim
