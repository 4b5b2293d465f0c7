#include "tdc/liberal_line.h"

#include <algorithm>

#include "tdc/seeded_draw.h"

namespace ksim {

namespace {

// Draw keys of this implementation's lines, apart from the Conservative ones.
constexpr uint64_t kLineKey = 0x4C4942ull << 32;  // "LIB"
constexpr uint64_t kSkewKey = 0x534B4557ull << 32;

}  // namespace

LiberalLine::LiberalLine(uint64_t seed, uint64_t line) : FineLine(kCodes) {
    for (unsigned i = 0; i < kSamplers; ++i) {
        const std::vector<double> taps = draw_taps(seed, kLineKey | line << 2 | i, kTaps, kShape);
        for (unsigned m = 0; m < kTaps; ++m) ends_[i][m + 1] = ends_[i][m] + taps[m];
        skew_[i] = i == 0 ? 0 : kMaxSkewPs * (2 * seeded_unit(seed, kSkewKey | line, i) - 1);
    }
}

unsigned LiberalLine::code_at(double phase, double period,
                              const std::array<double, kSamplers>& start) const {
    unsigned i = kSamplers - 1;
    while (i > 0 && phase < start[i]) --i;
    const unsigned before = (i + kSamplers - 1) % kSamplers;
    // Sampler 3's window runs on into the next period, where it meets sampler 0's.
    const double before_start = start[before] - (i == 0 ? period : 0);
    if (phase < before_start + ends_[before][kTaps]) {
        unsigned passed = 0;
        for (unsigned m = 1; m <= kTaps; ++m) {
            const double a = before_start + ends_[before][m];
            const double b = start[i] + ends_[i][m];
            if (a > start[i] && a <= phase) ++passed;
            if (b <= phase) ++passed;
        }
        return 2 * kTaps * i + std::min(passed, kTaps - 1);
    }
    unsigned tap = 0;
    while (tap < kTaps - 1 && ends_[i][tap + 1] <= phase - start[i]) ++tap;
    return 2 * kTaps * i + kTaps + tap;
}

void LiberalLine::code_starts(double period, std::vector<double>& starts) const {
    std::array<double, kSamplers> start{};
    for (unsigned i = 0; i < kSamplers; ++i) start[i] = i * period / kSamplers + skew_[i];
    // The code changes only where a window or a tap starts or ends.
    std::vector<double> edges{0.0};
    for (unsigned i = 0; i < kSamplers; ++i) {
        for (unsigned m = 0; m <= kTaps; ++m) {
            edges.push_back(start[i] + ends_[i][m]);
            edges.push_back(start[i] + ends_[i][m] - period);
        }
    }
    std::erase_if(edges, [&](double e) { return e < 0 || e >= period; });
    std::sort(edges.begin(), edges.end());
    edges.push_back(period);
    size_t next = 0;  // the next code whose start is not yet known
    for (size_t j = 0; j + 1 < edges.size() && next < starts.size(); ++j) {
        if (edges[j + 1] <= edges[j]) continue;
        const unsigned code = code_at((edges[j] + edges[j + 1]) / 2, period, start);
        while (next <= code && next < starts.size()) starts[next++] = edges[j];
    }
    while (next < starts.size()) starts[next++] = period;
}

}  // namespace ksim
