// One emulated test board: its FT2232 (interfaces A and B, plus an unrelated FTDI device when the
// profile asks for one), the FPGA behind interface A, the MPSSE engine of interface B wired to
// the configuration flash and the FPGA's configuration pins, and the ASIC. The board lives as
// long as the daemon, like a board that stays powered; unplugging it only takes its USB side
// away. Its flash starts with the image of its own profile, and the FPGA configures from it.
// The firmware that runs (whatever the last configuration loaded) decides what interface A
// answers; the board's own profile keeps deciding its USB identity, its flash and its clock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "asic/asic_application.h"
#include "asic/asic_model.h"
#include "board/config_wiring.h"
#include "board/firmware.h"
#include "board/fpga.h"
#include "clock/emulated_clock.h"
#include "core/core_model.h"
#include "core/fpga_link.h"
#include "core/spi_bus.h"
#include "flash/epcs_flash.h"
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

// Thrown by the model accessors while the FPGA runs no firmware.
struct FpgaUnconfigured : std::runtime_error {
    using std::runtime_error::runtime_error;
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
    // The board's own profile: what it was built with.
    const BoardProfile& profile() const { return profile_; }
    // The time every model of the board runs on.
    const EmulatedClock& clock() const { return clock_; }

    // The profile of the firmware that runs; none while the FPGA is unconfigured.
    std::optional<BoardProfile> running_profile();

    // The board's devices in the order the driver lists them.
    std::vector<Device> devices();

    bool plugged() const { return plugged_; }
    void unplug();
    void plug();

    // Power goes off and on: the FT2232 loses its state as with an unplug, the FPGA configures
    // from the flash (an image loaded straight into it is gone).
    void power_cycle();

    FtInterface& interface_a() { return chip_.interface_a(); }
    FtInterface& interface_b() { return chip_.interface_b(); }

    // The models below are only touched under the board's lock, through these. Those that
    // reach the running firmware throw FpgaUnconfigured while there is none.

    // Runs fn(core, link, mpsse).
    template <class Fn>
    auto with_models(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        Firmware& f = running();
        return fn(f.core(), f.link(), mpsse_);
    }
    // Runs fn(asic, core).
    template <class Fn>
    auto with_asic(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        return fn(asic_, running().core());
    }
    // Runs fn(application, asic): the ASIC board's FPGA application and the chip behind it.
    template <class Fn>
    auto with_asic_application(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        return fn(running().application(), asic_);
    }
    // Whether the running firmware has a TDC; only then runs fn(tdc block, core).
    bool has_tdc();
    template <class Fn>
    auto with_tdc(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        Firmware& f = running();
        if (!f.tdc()) throw FpgaUnconfigured("the running firmware has no TDC");
        return fn(*f.tdc(), f.core());
    }
    // Runs fn(flash, fpga, mpsse): the configuration side.
    template <class Fn>
    auto with_configuration(Fn&& fn) {
        std::lock_guard guard(chip_.lock().mutex);
        return fn(flash_, static_cast<const Fpga&>(fpga_), mpsse_);
    }
    // The board becomes end `end` of `wire`; every TDC firmware that runs is plugged into it.
    void connect_cable(CrtCable& wire, unsigned end, SharedHits hits);

  private:
    static std::string default_serial(int index);
    // The running firmware; the lock is held.
    Firmware& running();
    // The firmware an image's profile runs as on this board.
    std::unique_ptr<Firmware> build_firmware(const BoardProfile& image_profile);

    const int index_;
    const uint64_t seed_;
    const BoardProfile profile_;
    const std::string serial_;
    std::atomic<bool> plugged_{true};
    const EmulatedClock clock_;

    AsicModel asic_;
    AsicSpiBus spi_bus_;
    std::optional<CableEnd> cable_;
    EpcsFlash flash_;
    Fpga fpga_;
    ConfigWiring wiring_;
    MpsseEngine mpsse_;
    Ft2232Chip chip_;
    // The unrelated FTDI device is a chip of its own.
    ChipLock extra_lock_;
    SilentPeer silent_;
    std::optional<FtInterface> extra_;
};

}  // namespace ksim
