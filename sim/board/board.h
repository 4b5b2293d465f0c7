// One emulated test board: its FT2232 (interfaces A and B, plus an unrelated FTDI device when the
// profile asks for one), the FPGA core behind interface A and the MPSSE engine of interface B.
// The board lives as long as the daemon, like a board that stays powered; unplugging it only
// takes its USB side away.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asic/asic_application.h"
#include "asic/asic_model.h"
#include "clock/emulated_clock.h"
#include "core/core_model.h"
#include "core/fpga_link.h"
#include "core/spi_bus.h"
#include "ft2232/ft2232_chip.h"
#include "ft2232/ft_interface.h"
#include "ft2232/mpsse_engine.h"
#include "profile/profile.h"
#include "sim_wire.h"
#include "tdc/tdc_block.h"

namespace ksim {

// Writes go nowhere and nothing comes back: a device nothing is connected to.
class SilentPeer : public InterfacePeer {
  public:
    void from_host(uint8_t, std::span<const uint8_t>) override {}
    size_t to_host(uint8_t, std::span<uint8_t>) override { return 0; }
};

class Board {
  public:
    struct Device {
        FtInterface* interface;
        simwire::DeviceRecord record;
    };

    // The ASIC hangs on this SPI master (index 0 of the program's masters).
    static constexpr uint8_t kAsicSpiMaster = 2;

    // `index` counts from 0; it gives the default serial and the LocIds. `seed` drives the
    // physics models; `time_scale` is the speed of the board's emulated time unless its profile
    // sets one; its emulated time starts at the host instant `epoch`.
    Board(int index, BoardProfile profile, uint64_t seed = 1, double time_scale = 1,
          EmulatedClock::HostClock::time_point epoch = EmulatedClock::HostClock::now());
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    int index() const { return index_; }
    // The seed of the board's physics models: the emulator's seed + the index.
    uint64_t seed() const { return seed_; }
    const std::string& serial() const { return serial_; }
    const BoardProfile& profile() const { return profile_; }
    // The time every model of the board runs on.
    const EmulatedClock& clock() const { return clock_; }

    // The board's devices in the order the driver lists them.
    std::vector<Device> devices();

    bool plugged() const { return plugged_; }
    void unplug();
    void plug();

    FtInterface& interface_a() { return chip_.interface_a(); }
    FtInterface& interface_b() { return chip_.interface_b(); }

    // Runs fn(core, link, mpsse) under the board's lock; the models are only touched this way.
    template <class Fn>
    auto with_models(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        return fn(core_, link_, mpsse_);
    }
    // Runs fn(asic, core) under the board's lock.
    template <class Fn>
    auto with_asic(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        return fn(asic_, core_);
    }
    // Runs fn(application, asic) under the board's lock: the ASIC board's FPGA application
    // and the chip behind it.
    template <class Fn>
    auto with_asic_application(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        return fn(app_, asic_);
    }
    // Whether the firmware has a TDC; only then runs fn(tdc block, core) under the board's lock.
    bool has_tdc() const { return tdc_.has_value(); }
    template <class Fn>
    auto with_tdc(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        return fn(*tdc_, core_);
    }

  private:
    static std::string default_serial(int index);

    const int index_;
    const uint64_t seed_;
    const BoardProfile profile_;
    const std::string serial_;
    std::atomic<bool> plugged_{true};
    const EmulatedClock clock_;

    AsicModel asic_;
    AsicSpiBus spi_bus_;
    AsicApplication app_;
    CoreModel core_;
    // Before the link: the DAQ stream's TDC writers use it until the stream is gone.
    std::optional<TdcBlock> tdc_;
    FpgaLink link_;
    MpsseEngine mpsse_;
    Ft2232Chip chip_;
    // The unrelated FTDI device is a chip of its own.
    ChipLock extra_lock_;
    SilentPeer silent_;
    std::optional<FtInterface> extra_;
};

}  // namespace ksim
