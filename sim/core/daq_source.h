// Where one DAQ writer of the FPGA takes its frames from. The stream paces the frames of the
// writers that send and deals them out round robin; each writer's source packs its k-th frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/daq_generator.h"

namespace ksim {

class DaqSource {
  public:
    virtual ~DaqSource() = default;
    // False for a writer with nothing to send: the round robin passes it by.
    virtual bool sends() const = 0;
    // Packs the writer's k-th frame into `out` and returns its byte count. The same k may be
    // asked for again when the FIFO had no room for the frame.
    virtual size_t frame(uint64_t k, std::span<uint8_t, 8> out) = 0;
};

// A writer that sends nothing: the TDC channels until a TDC model feeds them, and a user writer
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
