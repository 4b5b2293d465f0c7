// Where one DAQ writer of the FPGA takes its frames from. The stream paces the frames of the
// writers that send and deals them out round robin; each writer's source packs its k-th frame.
//
// A source is either paced by the stream (it always has a next frame, the stream's rate decides
// when it goes out: the user writers) or makes its frames in time of its own (a TDC channel has
// a frame only once a pulse has come): made_by() says how many it has made by a given instant,
// and oldest_kept() how far its own buffer has overflowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "clock/emulated_clock.h"
#include "core/daq_generator.h"

namespace ksim {

class DaqSource {
  public:
    // made_by() of a source the stream paces.
    static constexpr uint64_t kPacedByStream = std::numeric_limits<uint64_t>::max();

    virtual ~DaqSource() = default;
    // False for a writer with nothing to send: the round robin passes it by.
    virtual bool sends() const = 0;
    // The DAQ was enabled at `start`: frames count from 0 again. stop(): it was disabled.
    virtual void start(EmulatedClock::time_point) {}
    virtual void stop() {}
    // Frames made since the start by `now`, or kPacedByStream.
    virtual uint64_t made_by(EmulatedClock::time_point) { return kPacedByStream; }
    // The first frame the source still holds; the ones before it were lost in its own buffer.
    virtual uint64_t oldest_kept() const { return 0; }
    // Packs the writer's k-th frame into `out` and returns its byte count. The same k may be
    // asked for again when the FIFO had no room for the frame.
    virtual size_t frame(uint64_t k, std::span<uint8_t, 8> out) = 0;
    // Frame k went into the FIFO.
    virtual void sent(uint64_t) {}
};

// A writer that sends nothing: a TDC channel on a board without a TDC model, and a user writer
// whose frame would not fit 64 bits.
class SilentDaqSource : public DaqSource {
  public:
    bool sends() const override { return false; }
    size_t frame(uint64_t, std::span<uint8_t, 8>) override { return 0; }
};

// A user writer of the emulated firmware: its values come from the seeded generator of
// daq_generator.h, which tests use as ground truth.
class GeneratedDaqSource : public DaqSource {
  public:
    GeneratedDaqSource(uint64_t seed, unsigned writer, DaqFrameLayout layout)
        : seed_(seed), writer_(writer), layout_(layout) {}
    bool sends() const override { return true; }
    size_t frame(uint64_t k, std::span<uint8_t, 8> out) override {
        daq_draw_frame(seed_, writer_, layout_, k, out.data());
        return layout_.bytes;
    }

  private:
    uint64_t seed_;
    unsigned writer_;
    DaqFrameLayout layout_;
};

}  // namespace ksim
