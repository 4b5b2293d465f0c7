// The FPGA's DAQ output as the host sees it on interface A: after the DAQ-enable fast command
// one junk byte, then the frames of the writers that send (round robin, each from its writer's
// source: the user writers' values come from the seeded generator of daq_generator.h, the TDC
// channels from the board's TDC, silent on a board without one) with a checkpoint byte 0xAA after
// every 16 x N frames.
//
// Frames are produced at the profile's frame rate, limited by the core's rate register (10),
// into the FPGA's output FIFO; a writer whose source makes its frames in its own time (a TDC
// channel) takes its turn only when it has one, and capacity nobody uses is not lost. What the
// FIFO cannot hold (the host is not reading) is lost and counted, as on the hardware: the
// stream-paced writers lose their turns, the others keep their frames in their own buffers. Frames
// fall due by the board's emulated clock, so a time scale speeds them up. The link to the host is
// capped at a byte rate (the FT2232H's synchronous FIFO by default; 0 uncaps it) counted in host
// time: the USB link keeps its own pace whatever the board's clock does. Faults put on the stream:
// flipped or dropped bytes, missing checkpoints, silence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "clock/emulated_clock.h"
#include "core/daq_source.h"
#include "profile/profile.h"

namespace ksim {

class DaqStream {
  public:
    static constexpr size_t kFifoBytes = 128 * 1024;  // a power of two: positions are masked
    static_assert((kFifoBytes & (kFifoBytes - 1)) == 0);
    // Sustained rate of the FT2232H's synchronous FIFO interface, in bytes per second.
    static constexpr uint64_t kFt2232hLinkRate = 40'000'000;
    // The core counts its rate limit in steps of 4000 frames per second.
    static constexpr uint64_t kRateStep = 4000;

    // The link rate of every stream created afterwards (the daemon's --link-rate).
    static void set_default_link_rate(uint64_t bytes_per_second);

    explicit DaqStream(const EmulatedClock& clock);

    // Writers: the profile's TDC channels (silent until a source is attached) and then its user
    // writers (generated from seed).
    void configure(const BoardProfile& profile, uint64_t seed);
    // Writer `writer` (counted as configure() does) takes its frames from `source` from now on.
    // Throws std::out_of_range for a writer the profile does not have.
    void attach_source(size_t writer, std::unique_ptr<DaqSource> source);

    void start(uint8_t checkpoint_parameter, uint8_t rate_register);
    void stop();
    // A reset of the chip or the FPGA empties the FIFO.
    void drop_fifo();
    bool enabled() const { return enabled_; }

    // Fills `room` with what the link carries by now; returns the byte count.
    size_t take(std::span<uint8_t> room);

    // 0 means unlimited: frames come as fast as the link takes them. Rates above a billion
    // frames per second are taken as that.
    static constexpr uint64_t kMaxFrameRate = 1'000'000'000;
    void set_frame_rate(uint64_t frames_per_second) {
        frame_rate_ = std::min(frames_per_second, kMaxFrameRate);
    }
    void set_link_rate(uint64_t bytes_per_second) { link_rate_ = bytes_per_second; }
    uint64_t link_rate() const { return link_rate_; }

    // Every `every`-th checkpoint byte arrives with flipped bits, every `every`-th stream byte
    // (after the junk byte) is dropped, every `every`-th checkpoint is left out; 0 switches the
    // fault off. Flips hit checkpoints only: a flipped bit inside a frame is a valid frame the
    // stream format cannot tell from a good one.
    void flip_checkpoint_every(uint64_t every) { flip_every_ = every; }
    void drop_every(uint64_t every) { drop_every_ = every; }
    void skip_checkpoint_every(uint64_t every) { skip_checkpoint_every_ = every; }
    void set_silent(bool silent) { silent_ = silent; }
    // While `held` answers true the DAQ sends nothing at all, and its capacity goes unused
    // without loss: a CRT master's firmware waits so for its slave's first coarse-reset pulse.
    void set_hold(std::function<bool()> held) { held_ = std::move(held); }
    void clear_faults();

    struct Stats {
        uint64_t frames = 0;  // frames put into the FIFO since the last start
        uint64_t lost_frames = 0;
        uint64_t checkpoints = 0;
        uint64_t sent_bytes = 0;
        uint64_t flipped = 0;
        uint64_t dropped = 0;
        uint64_t skipped_checkpoints = 0;
    };
    const Stats& stats() const { return stats_; }

  private:
    struct Writer {
        std::unique_ptr<DaqSource> source;
        uint64_t next = 0;                          // index of the writer's next frame
        uint64_t made = DaqSource::kPacedByStream;  // frames the source has made by now
        bool ready() const { return next < made; }
    };
    enum class Emit : uint8_t { kSent, kFifoFull, kIdle };

    // Frames the rate allows from the start to `now`.
    uint64_t frames_due(EmulatedClock::time_point now) const;
    void produce(EmulatedClock::time_point now);
    // Lists the writers whose source sends, in writer order.
    void find_senders();
    // Asks the sources that make their own frames how far they are by `now`.
    void refresh_made(EmulatedClock::time_point now);
    // Appends the next ready writer's frame (and the checkpoint it completes).
    Emit emit_frame();
    void lose_frames(uint64_t count);
    void push(uint8_t byte);
    size_t fifo_room() const { return fifo_.size() - fifo_count_; }

    const EmulatedClock& clock_;
    uint64_t seed_ = 1;
    std::vector<Writer> writers_;
    std::vector<size_t> senders_;  // the round robin's writers
    uint64_t profile_rate_ = 0;
    uint64_t frame_rate_ = 0;
    uint64_t link_rate_;

    bool enabled_ = false;
    std::function<bool()> held_;
    bool silent_ = false;
    uint32_t checkpoint_interval_ = 16;
    uint32_t since_checkpoint_ = 0;
    size_t cursor_ = 0;  // next of senders_, round robin
    uint64_t effective_rate_ = 0;
    EmulatedClock::time_point started_;
    uint64_t accounted_frames_ = 0;  // frames produced or lost since the start
    EmulatedClock::HostClock::time_point credit_time_;
    double credit_ = 0;          // bytes the link may still carry
    uint64_t stream_bytes_ = 0;  // bytes after the junk byte, faults count on them

    uint64_t flip_every_ = 0;
    uint64_t drop_every_ = 0;
    uint64_t skip_checkpoint_every_ = 0;

    std::vector<uint8_t> fifo_;
    size_t fifo_head_ = 0;
    size_t fifo_count_ = 0;
    Stats stats_;
};

}  // namespace ksim
