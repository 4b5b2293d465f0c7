/*
 * Builds a line's tap delays as the mean × the line's scale × the tap's pattern cell divided by
 * the pattern's mean × the tap's own factor. Dividing by the pattern's mean keeps the alternation
 * and the crossings from moving the line's mean.
 */
#include "tdc/tap_delays.h"

#include "tdc/seeded_draw.h"

namespace ksim {

namespace {

double pattern(const TapShape& s, size_t tap) {
    const double cell = tap % 2 == 0 ? 1 - s.alternation : 1 + s.alternation;
    // A lab_every of 0 means no crossings.
    return s.lab_every > 0 && tap % s.lab_every == s.lab_every - 1 ? cell * s.lab_factor : cell;
}

}  // namespace

std::vector<double> draw_taps(uint64_t seed, uint64_t line, size_t taps, const TapShape& s) {
    // Example with LiberalLine's shape: 16 taps, 8 × 0.65 + 6 × 1.35 + 2.7 = 16, so the pattern's
    // mean is 1.
    const size_t period = s.lab_every > 1 ? s.lab_every : 2;
    double pattern_mean = 0;
    for (size_t m = 0; m < period; ++m) pattern_mean += pattern(s, m);
    pattern_mean /= static_cast<double>(period);
    // Draw 0 is the line's own offset, draws 1.. its taps.
    const double scale = 1 + s.line_spread * (2 * seeded_unit(seed, line, 0) - 1);
    std::vector<double> delays(taps);
    for (size_t m = 0; m < taps; ++m) {
        const double own = 1 + s.jitter * (2 * seeded_unit(seed, line, m + 1) - 1);
        delays[m] = s.mean_ps * scale * pattern(s, m) / pattern_mean * own;
    }
    return delays;
}

}  // namespace ksim
