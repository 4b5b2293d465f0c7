// The frame decoder alone: a prepared stream fed block by block into receive_data on this
// thread, the emitter delivering to a callback that only counts. Reports stream bytes per
// second and frames per second.
#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "quiet_benchmark_main.h"
#include "velk/daq/event_decoder.h"

namespace {

constexpr int kFramesBetweenChecks = 239;
constexpr int kInterval = 16 * kFramesBetweenChecks;
constexpr size_t kBlock = 4096;  // what the reader's join thread hands over with 2 KiB packets

// Whole checkpoint intervals of `writers` writers in turn, with random values, so that the
// buffer can be fed again and again as one endless stream.
std::vector<uint8_t> make_stream(int writers, int bits, int intervals, uint64_t& frames) {
    const int header = static_cast<int>(std::ceil(std::log2(static_cast<double>(writers))));
    const int total = header + bits;
    const int span = (total + 7) / 8;
    std::mt19937_64 random(42);
    std::vector<uint8_t> out;
    frames = 0;
    for (int i = 0; i < intervals; ++i) {
        for (int f = 0; f < kInterval; ++f) {
            const uint64_t writer = static_cast<uint64_t>(f % writers);
            const uint64_t value = random() & ((uint64_t{1} << bits) - 1);
            const uint64_t frame = (writer << bits | value) << (8 * span - total);
            for (int b = span - 1; b >= 0; --b)
                out.push_back(static_cast<uint8_t>(frame >> (8 * b)));
            ++frames;
        }
        out.push_back(0xAA);
    }
    return out;
}

void BM_Decoder(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    uint64_t frames_per_pass = 0;
    std::vector<uint8_t> stream = make_stream(writers, bits, 64, frames_per_pass);
    std::atomic<uint64_t> delivered{0};
    EventDecoder decoder(nullptr, std::vector<int>(static_cast<size_t>(writers), bits),
                         kFramesBetweenChecks);
    decoder.async_decode(
        [&](int, int count, uint64_t*) { delivered += static_cast<uint64_t>(count); });
    uint8_t junk = 0;
    decoder.receive_data(&junk, 1);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kBlock) {
            decoder.receive_data(stream.data() + at,
                                 static_cast<DWORD>(std::min(kBlock, stream.size() - at)));
        }
    }
    decoder.stop_after_milliseconds(0);
    const auto passes = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(passes * static_cast<double>(stream.size())));
    state.counters["frames/s"] = benchmark::Counter(passes * static_cast<double>(frames_per_pass),
                                                    benchmark::Counter::kIsRate);
    state.counters["errors"] = static_cast<double>(decoder.get_errors());
}

BENCHMARK(BM_Decoder)
    ->ArgNames({"writers", "bits"})
    ->ArgsProduct({{1, 2, 4, 16}, {40, 52}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A stream that holds no checkpoint and no valid writer id (a stuck data line), arriving in
// small blocks: every block resynchronises, and must not search again what the blocks before
// it brought since the last checkpoint. The ring's 1 MiB is filled once per pass.
void BM_DecoderWithoutCheckpoints(benchmark::State& state) {
    const auto block = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> stream(EventDecoder::ring_size - 1, 0xFF);
    for (auto _ : state) {
        EventDecoder decoder(nullptr, {16, 16, 16}, kFramesBetweenChecks);
        decoder.async_decode([](int, int, uint64_t*) {});
        for (size_t at = 0; at < stream.size(); at += block)
            decoder.receive_data(stream.data() + at,
                                 static_cast<DWORD>(std::min(block, stream.size() - at)));
        decoder.stop_after_milliseconds(0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(stream.size()));
}

BENCHMARK(BM_DecoderWithoutCheckpoints)
    ->ArgName("block")
    ->Arg(64)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_quiet_benchmarks(argc, argv, false); }
