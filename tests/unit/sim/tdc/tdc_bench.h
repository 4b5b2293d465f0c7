// A board's core with its PLL, TDC and DAQ stream on a clock the test steps, driven by the
// host's requests as bytes, the way kstx drives it; and a decoder for the stream it sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/core_model.h"
#include "core/fpga_link.h"
#include "core/spi_bus.h"
#include "ft2232/ft_status.h"
#include "profile/profile.h"
#include "tdc/tdc_block.h"
#include "tdc/tdc_layout.h"

namespace tdc_test {

using HostTime = ksim::EmulatedClock::HostClock::time_point;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The default board without user writers: the stream carries TDC frames only.
inline ksim::BoardProfile tdc_only_profile(const char* base = "default") {
    ksim::BoardProfile p = *ksim::builtin_profile(base);
    p.daq_writers = 0;
    p.writer_bits.clear();
    return p;
}

struct Frame {
    unsigned writer;
    uint64_t value;
};

class TdcBench {
  public:
    // Benches given one `shared_host` run on one time base, as boards on a cable do.
    explicit TdcBench(ksim::BoardProfile p = tdc_only_profile(), uint64_t seed = 5,
                      HostTime* shared_host = nullptr)
        : profile(std::move(p)),
          host(shared_host ? *shared_host : own_host),
          clock(
              1, [this] { return host; }, host),
          block(profile, seed, clock) {
        link.configure_daq(profile, seed);
        block.attach(core, link.daq());
        link.daq().set_link_rate(0);
    }

    void send(const std::vector<uint8_t>& bytes) { link.from_host(ksim::kModeSyncFifo, bytes); }
    void write(uint8_t addr, uint8_t value) { send({0x50, 1, addr, value}); }
    void fast(uint8_t code) { send({0x30, code}); }
    uint8_t read(uint8_t addr) {
        send({0x80, 1, addr});
        uint8_t value = 0;
        EXPECT_EQ(link.to_host(ksim::kModeSyncFifo, std::span(&value, 1)), 1u);
        return value;
    }
    void set_bit(uint8_t addr, unsigned bit, bool on) {
        const uint8_t v = read(addr);
        write(addr, static_cast<uint8_t>(on ? v | 1u << bit : v & ~(1u << bit)));
    }
    void wait(std::chrono::nanoseconds d) { host += d; }

    // One counter through the reconfiguration cache, as the host's set_counter does.
    void set_counter(uint8_t type, uint16_t divide) {
        const uint16_t low = divide >> 1;
        const uint16_t odd = divide & 1;
        const uint16_t values[4][2] = {{0, divide <= 1 ? uint16_t{0} : uint16_t(low + odd)},
                                       {1, divide <= 1 ? uint16_t{0} : low},
                                       {4, divide <= 1 ? uint16_t{1} : uint16_t{0}},
                                       {5, divide <= 1 ? uint16_t{0} : odd}};
        for (const auto& [param, data] : values) {
            send({0x50, 2, 12, static_cast<uint8_t>(param << 5 | (type & 0xF) << 1 | data >> 8), 13,
                  static_cast<uint8_t>(data & 0xFF)});
            fast(1);
        }
    }
    // The PLL at ref x m / n, enabled and locked.
    void run_pll(uint16_t m, uint16_t n) {
        set_counter(1, m);
        set_counter(0, n);
        fast(2);
        set_bit(14, 1, true);
        wait(milliseconds(1));
    }
    void enable_channel(unsigned ch, bool on = true, bool calibration = false) {
        set_bit(static_cast<uint8_t>(15 + ch / 4), 2 * (ch % 4), on);
        set_bit(static_cast<uint8_t>(15 + ch / 4), 2 * (ch % 4) + 1, calibration);
    }
    // As the host starts a step: rate limit, minimum width, then the DAQ.
    void start_daq(uint8_t rate_register = 0, uint8_t min_width_cycles = 0,
                   uint8_t checkpoints = 255) {
        write(10, rate_register);
        write(11, min_width_cycles);
        write(9, checkpoints);
        fast(10);
        checkpoint_interval = 16u * checkpoints;
        junk_pending = true;
    }
    void stop_daq() { fast(11); }

    // The frames the stream carries after `d` more of emulated time.
    std::vector<Frame> frames_after(std::chrono::nanoseconds d) {
        wait(d);
        std::vector<uint8_t> bytes(1 << 20);
        bytes.resize(link.to_host(ksim::kModeSyncFifo, bytes));
        return decode(bytes);
    }

    // Every frame is a TDC frame: the stream must be TDC only.
    std::vector<Frame> decode(const std::vector<uint8_t>& bytes) {
        const auto layout = ksim::daq_frame_layout(std::max<size_t>(1, profile.tdc_channels),
                                                   static_cast<uint8_t>(tdc_layout().frame_bits()));
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        size_t at = 0;
        if (junk_pending && at < pending.size()) {
            ++at;
            junk_pending = false;
        }
        std::vector<Frame> frames;
        while (true) {
            if (since_checkpoint == checkpoint_interval) {
                if (at >= pending.size()) break;
                EXPECT_EQ(pending[at], 0xAA) << "checkpoint";
                ++at;
                since_checkpoint = 0;
                continue;
            }
            if (pending.size() - at < layout.bytes) break;
            uint64_t raw = 0;
            for (unsigned i = 0; i < layout.bytes; ++i) raw = raw << 8 | pending[at + i];
            at += layout.bytes;
            const unsigned pad = 8u * layout.bytes - layout.header_bits - layout.user_bits;
            raw >>= pad;
            frames.push_back({static_cast<unsigned>(raw >> layout.user_bits),
                              raw & ((uint64_t{1} << layout.user_bits) - 1)});
            ++since_checkpoint;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        return frames;
    }

    ksim::TdcLayout tdc_layout() const { return ksim::TdcLayout::from_profile(profile); }
    ksim::TdcModel& tdc() { return block.tdc(); }
    ksim::PllModel& pll() { return block.pll(); }

    ksim::BoardProfile profile;
    HostTime own_host = ksim::EmulatedClock::HostClock::now();
    HostTime& host;
    ksim::EmulatedClock clock;
    ksim::IdleSpiBus spi;
    ksim::CoreModel core{profile, spi};
    ksim::FpgaLink link{core, clock};
    ksim::TdcBlock block;

    uint32_t checkpoint_interval = 16 * 255;
    uint32_t since_checkpoint = 0;
    bool junk_pending = false;
    std::vector<uint8_t> pending;
};

}  // namespace tdc_test
