// The TDC's batch handling alone: batches of 4096 raw words, as the decoder delivers them,
// handed to process_events on this thread with the event file going to /dev/null through the
// TDC's own sink. Reports events per second; the calibrated mode is the one that matters, the
// raw and histogram modes are there for comparison.
//
// The sink starts a new numbered piece after 512 MiB, which /dev/null cannot have: the TDC is
// rebuilt, outside the timing, well before its sink gets there.
#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "quiet_benchmark_main.h"
#include "velk/tdc/velk_tdc.h"

namespace {

constexpr int kBatch = 4096;  // the decoder's batch capacity
// At most about 60 bytes per calibrated line: far below the sink's piece size.
constexpr uint64_t kEventsPerSink = uint64_t{4} << 20;

// 8 fine bits, 6 coarse width bits, 24 coarse timestamp bits, 16 channels.
constexpr unsigned kFineBits = 8, kWidthBits = 6, kCoarseBits = 24;
constexpr int16_t kChannels = 16;

std::unique_ptr<VelkTDC> make_tdc(uint8_t mode) {
    auto tdc = std::make_unique<VelkTDC>();
    tdc->channels = kChannels;
    tdc->fine_bits = kFineBits;
    tdc->coarse_width_bits = kWidthBits;
    tdc->coarse_ts_bits = kCoarseBits;
    tdc->cw_shift = kFineBits;
    tdc->ft_shift = kFineBits + kWidthBits;
    tdc->ct_shift = 2 * kFineBits + kWidthBits;
    tdc->allocate_tables();
    // Uneven bins, as a real delay line has: centres spread over one 5 ns period.
    std::mt19937_64 random(7);
    for (VelkTDC::Table& t : tdc->cal_tables) {
        double edge = 0;
        for (double& centre : t) {
            const double width = 10.0 + static_cast<double>(random() % 20);
            centre = edge + width / 2;
            edge += width;
        }
    }
    tdc->coarse_period_ps = 5000;
    tdc->overflow_increment = 5000.0 * (1u << kCoarseBits);
    tdc->mode = mode;
    tdc->progress_interval = UINT64_MAX;
    tdc->t_start = tdc->t_last_progress = std::chrono::steady_clock::now();
    if (mode != VelkTDC::MODE_HISTOGRAM) tdc->sink.open("/dev/null");
    return tdc;
}

// Random pulses; the coarse times stay within a window far below half the counter range, so
// that no batch counts as a wrap-around.
std::vector<uint64_t> make_batch() {
    std::mt19937_64 random(42);
    std::vector<uint64_t> words(kBatch);
    for (uint64_t& w : words) {
        const uint64_t coarse = 100000 + random() % 100000;
        w = coarse << (2 * kFineBits + kWidthBits) | (random() % 256) << (kFineBits + kWidthBits) |
            (random() % 64) << kFineBits | random() % 256;
    }
    return words;
}

void BM_ProcessEvents(benchmark::State& state) {
    const auto mode = static_cast<uint8_t>(state.range(0));
    const auto channels = static_cast<int>(state.range(1));
    std::vector<uint64_t> words = make_batch();
    std::unique_ptr<VelkTDC> tdc = make_tdc(mode);
    uint64_t since_open = 0;
    int writer = 0;
    for (auto _ : state) {
        tdc->process_events(writer, kBatch, words.data());
        writer = (writer + 1) % channels;
        since_open += kBatch;
        if (since_open >= kEventsPerSink) {
            state.PauseTiming();
            tdc = make_tdc(mode);
            since_open = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

BENCHMARK(BM_ProcessEvents)
    ->ArgNames({"mode", "channels"})
    ->ArgsProduct({{VelkTDC::MODE_CALIBRATED, VelkTDC::MODE_RAW, VelkTDC::MODE_HISTOGRAM},
                   {1, kChannels}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The sink's Info line for every rebuilt TDC off too.
    return run_quiet_benchmarks(argc, argv, true);
}
