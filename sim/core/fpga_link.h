// The wires between interface A and the FPGA: the FPGA's output FIFO towards the chip (replies
// first, then the DAQ stream), the clock that only runs in synchronous FIFO mode, and the faults a
// test can put on the link (a stuck data line, answers that never come or come a byte short).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/core_model.h"
#include "core/daq_stream.h"
#include "ft2232/ft_interface.h"

namespace ksim {

class FpgaLink : public InterfacePeer, public ReplySink {
  public:
    // Output the FPGA holds while the chip's receive queue is full; more is lost and counted.
    static constexpr size_t kOutputFifoBytes = 1 << 20;

    FpgaLink(CoreModel& core, const EmulatedClock& clock) : core_(core), daq_(clock) {}

    // Without the synchronous FIFO clock the core is not clocked: it neither takes bytes nor
    // sends any. Its state is kept.
    void from_host(uint8_t mode, std::span<const uint8_t> bytes) override;
    size_t to_host(uint8_t mode, std::span<uint8_t> room) override;

    void reply(const std::string& request, std::span<const uint8_t> bytes) override;
    void drop_unsent() override;

    // The DAQ writers of the board's profile, their values drawn from seed.
    void configure_daq(const BoardProfile& profile, uint64_t seed) {
        daq_.configure(profile, seed);
    }
    DaqStream& daq() { return daq_; }

    // The next count replies to requests whose log entry starts with kind get lost.
    void mute_replies(uint32_t count, std::string kind) { muted_ = {count, std::move(kind)}; }
    // The next count replies to requests whose log entry starts with kind lose their last byte.
    void shorten_replies(uint32_t count, std::string kind) {
        shortened_ = {count, std::move(kind)};
    }
    void stick_line(uint8_t line, bool high) { stuck_ = StuckLine{line, high}; }
    void clear_faults();

    uint64_t lost_bytes() const { return lost_bytes_; }

  private:
    // A fault on the next `count` replies to requests whose log entry starts with `kind`.
    struct ReplyFault {
        uint32_t count = 0;
        std::string kind;
        // True (and one reply fewer to go) when the fault hits this request's reply.
        bool hits(const std::string& request);
    };

    struct StuckLine {
        uint8_t line;
        bool high;
    };

    // Starts or stops the stream when the core's DAQ state changed.
    void follow_daq_state();

    CoreModel& core_;
    DaqStream daq_;
    std::deque<uint8_t> output_;
    uint64_t lost_bytes_ = 0;
    ReplyFault muted_;
    ReplyFault shortened_;
    std::optional<StuckLine> stuck_;
};

}  // namespace ksim
