// The emulated ASIC and its board's FPGA application on a clock the test steps, driven the way
// the host drives them: bank writes over SPI, MISC writes, the duty-cycle meter's fast command
// and register reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "asic/asic_application.h"
#include "asic/asic_model.h"
#include "asic/pulse_counter.h"

namespace asic_test {

using ksim::AsicApplication;
using ksim::AsicModel;
using HostClock = ksim::EmulatedClock::HostClock;

// Host time stepped by hand, and a clock on it at the given scale.
struct SteppedClock {
    explicit SteppedClock(double scale = 1) : clock(scale, [this] { return host; }) {}
    void advance_host_ns(int64_t ns) { host += std::chrono::nanoseconds(ns); }
    void advance_host_us(double us) {
        host += std::chrono::duration_cast<HostClock::duration>(
            std::chrono::duration<double, std::micro>(us));
    }
    HostClock::time_point host{};
    ksim::EmulatedClock clock;
};

class AsicBench {
  public:
    explicit AsicBench(uint64_t seed = 7) : app(asic, seed, time.clock) {}

    SteppedClock time;
    AsicModel asic;
    AsicApplication app;
    AsicApplication::Registers regs{};

    const ksim::DiscriminatorModel& truth() const { return app.discriminators(); }

    // One bank write over SPI, as the host's configuration sends it.
    void write_bank(uint8_t addr, uint16_t value) {
        const std::vector<uint8_t> mosi = {addr, uint8_t(value >> 8), uint8_t(value)};
        std::vector<uint8_t> miso(mosi.size());
        asic.transfer(mosi, miso);
    }
    void set_field(uint8_t addr, unsigned offset, unsigned value) {
        const auto mask = uint16_t(0x3F << offset);
        write_bank(addr, uint16_t((asic.bank(addr) & ~mask) | (value << offset & mask)));
    }
    void set_time_fine(int ch, unsigned code) { set_field(uint8_t(ch), 1, code); }
    void set_trigger_fine(int ch, unsigned code) {
        set_field(uint8_t(0x10 + ch / 2), ch % 2 == 0 ? 10 : 4, code);
    }
    void set_cluster_fine(unsigned code) { set_field(0x1F, 10, code); }
    void set_time_coarse(unsigned coarse) { set_field(0x19, 1, coarse); }
    void set_trigger_coarse(unsigned coarse) { set_field(0x1A, 1, coarse); }
    void set_time_out_enable(uint16_t mask) { write_bank(0x25, mask); }
    void set_all_fine(unsigned code) {
        for (int ch = 0; ch < 16; ++ch) {
            set_time_fine(ch, code);
            set_trigger_fine(ch, code);
        }
    }
    void write_misc(uint16_t value) {
        regs[AsicApplication::kMisc] = value;
        app.written(AsicApplication::kMisc, regs);
    }

    // One duty-cycle measurement over `window` × 256 cycles: the count it reports.
    uint32_t measure(uint16_t window) {
        regs[AsicApplication::kWindow] = window;
        app.fast_command(AsicApplication::kMeasureCommand, regs);
        EXPECT_EQ(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kMeasureDone, 0);
        time.advance_host_us(window * 256 / AsicApplication::kCyclesPerUs);
        const uint16_t high = app.read(AsicApplication::kMeasureHigh, regs);
        EXPECT_NE(high & AsicApplication::kMeasureDone, 0);
        return uint32_t{app.read(AsicApplication::kMeasureLow, regs)} | uint32_t(high & 0xFF) << 16;
    }

    // Time to the end of the count window that is open now, and its count.
    uint16_t finish_count_window() {
        const int64_t window = ksim::PulseCounter::kWindowNs;
        const int64_t now = time.clock.now().time_since_epoch().count();
        time.advance_host_ns(window - now % window);
        EXPECT_NE(app.read(AsicApplication::kMeasureHigh, regs) & AsicApplication::kCountWindowDone,
                  0);
        return app.read(AsicApplication::kCounter, regs);
    }
    // The mean count of `windows` whole count windows from the next one on.
    double mean_count(int windows) {
        finish_count_window();
        double sum = 0;
        for (int i = 0; i < windows; ++i) sum += finish_count_window();
        return sum / windows;
    }
};

}  // namespace asic_test
