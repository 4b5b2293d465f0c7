/*
 * Answers the control commands that read or fault one board's emulated TDC and PLL. Each command
 * resolves its board through tdc_board, which refuses a board without a TDC, and then does its
 * work inside the board's with_tdc callback, where the TDC block's model, PLL and port are
 * reached. Arguments that do not depend on the block are parsed before that callback; the channel
 * is checked inside it, against the block's layout. Answers are built line by line with a small
 * snprintf helper, and commands that only change state answer "ok".
 */
#include "daemon/tdc_control.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ksim {

namespace {

// Lines of at most about 110 characters: one answer stays within the wire's 16 MiB.
constexpr uint64_t kMaxHitsPerAnswer = uint64_t{1} << 17;

// Resolves the board by name through control_board, then refuses it unless its firmware carries a
// TDC, so every command below can call with_tdc on the result.
Board& tdc_board(Emulator& e, const std::string& name) {
    Board& b = control_board(e, name);
    if (!b.has_tdc()) throw Refusal("board '" + name + "' has no TDC");
    return b;
}

// Parses a channel index bounded by the block's channel count: with 8 channels "7" is accepted and
// "8" is refused by control_number. Zero channels is refused first, because count - 1 would
// otherwise wrap to the largest unsigned value.
unsigned channel(TdcBlock& block, const std::string& text) {
    const unsigned count = block.tdc().layout().channels;
    if (count == 0) throw Refusal("the TDC has no channels");
    return static_cast<unsigned>(control_number(text, count - 1, "channel"));
}

// Formats into a 128-byte buffer; snprintf truncates anything longer, so each call here formats
// only a few short fields.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// A sampling frequency in MHz: a positive finite number.
double control_frequency(const std::string& text) {
    char* end = nullptr;
    const double f = std::strtod(text.c_str(), &end);
    // strtod leaves end at the first unparsed character, so trailing text such as "40x" is
    // refused; !(f > 0) also refuses NaN, and isfinite refuses "inf".
    if (text.empty() || *end != '\0' || !(f > 0) || !std::isfinite(f))
        throw Refusal("'" + text + "' is not a frequency in MHz");
    return f;
}

}  // namespace

std::string tdc_bins(Emulator& e, const Words& w) {
    const bool falling = control_choice(w[2], "fall", "rise");
    // An optional fourth word gives a sampling frequency; 0 means none was given, and the block's
    // own line at its present period is listed.
    const double mhz = w.size() == 4 ? control_frequency(w[3]) : 0;
    return tdc_board(e, w[0]).with_tdc([&](TdcBlock& block, auto&) {
        const unsigned c = channel(block, w[1]);
        std::unique_ptr<FineLine> other;
        const FineLine* line = nullptr;
        if (mhz > 0) {
            // 1e6 / mhz is the period in picoseconds: 125 MHz gives 8000 ps. The line built for
            // that period is owned by other, which keeps it alive while its widths are listed.
            other = block.tdc().line_at(c, falling, 1e6 / mhz);
            line = other.get();
        } else {
            // The block's own line is borrowed; it is null when the PLL gives no output, which is
            // refused just below.
            line = block.tdc().line(c, falling);
        }
        if (!line) throw Refusal("the PLL has no output, so there is no sampling period");
        std::string text;
        // One line per fine code, code index then width with six decimals, separated by newlines
        // with none at the end.
        for (size_t k = 0; k < line->codes(); ++k) {
            text += format("%s%zu %.6f", k ? "\n" : "", k, line->width(k));
        }
        return text;
    });
}

std::string tdc_hits(Emulator& e, const Words& w) {
    // The count is bounded before the TDC is entered, so an oversized request is refused without
    // work; the older offset needs the log's capacity, so it is checked inside.
    const uint64_t n = control_number(w[1], kMaxHitsPerAnswer, "count");
    return tdc_board(e, w[0]).with_tdc([&](TdcBlock& block, auto&) {
        const HitLog& log = block.tdc().hits();
        const uint64_t older = w.size() > 2 ? control_number(w[2], log.capacity(), "older") : 0;
        std::string text;
        // Each record becomes one tab-separated line; a record from the coincidence source names
        // its slot, any other says single.
        for (const HitLog::Record& r : log.last(n, older)) {
            const std::string source =
                r.shared ? format("shared:%" PRIu64, *r.shared) : std::string("single");
            text += format("%s%u\t%.3f\t%.3f\t0x%016" PRIx64 "\t", text.empty() ? "" : "\n",
                           r.channel, r.hit.rise_ps, r.hit.width_ps, r.hit.word) +
                    source + format("\t%.3f\t%.3f", r.hit.source_ps, r.hit.jitter_ps);
        }
        return text;
    });
}

std::string tdc_pll(Emulator& e, const Words& w) {
    Board& b = tdc_board(e, w[0]);
    // The time is read once, so every lock and clock test in the answer uses the same instant.
    const auto now = b.clock().now();
    return b.with_tdc([&](TdcBlock& block, auto&) {
        // The port is synced before the PLL is read, the same step tdc_coarse_rst takes before
        // driving its input.
        block.port().sync();
        const PllModel& p = block.pll();
        const PllModel::Reference& ext = p.external_reference();
        auto clock_name = [](bool external) { return external ? "external" : "internal"; };
        // Key-value lines; external-mhz reads 0 whenever the external reference is not running at
        // that instant, matching external-clock dead.
        return format("m %u\nn %u\noutput-mhz %.6f\nlocked %d\n", p.m(), p.n(), p.output_mhz(),
                      p.locked_at(now) ? 1 : 0) +
               format("active-clock %s\nswitch %s\nenabled %d\n", clock_name(p.active_external()),
                      clock_name(p.switch_external()), p.enabled() ? 1 : 0) +
               format("external-clock %s\nphase-steps %d\nunlock-fault %s\n",
                      ext.runs_at(now) ? "alive" : "dead", p.phase_steps(),
                      p.unlock_fault() ? "on" : "off") +
               format("clock-monitor %s\nexternal-mhz %.6f", p.monitor() ? "on" : "off",
                      ext.runs_at(now) ? ext.mhz : 0.0);
    });
}

std::string pll_unlock(Emulator& e, const Words& w) {
    const bool on = control_choice(w[1], "on", "off");
    tdc_board(e, w[0]).with_tdc([&](TdcBlock& block, auto&) { block.pll().set_unlock_fault(on); });
    return "ok";
}

std::string ext_clock(Emulator& e, const Words& w) {
    const bool alive = control_choice(w[1], "alive", "dead");
    Board& b = tdc_board(e, w[0]);
    // A board fed by a plugged cable cannot have its external clock forced alive or dead here; the
    // refusal names the cable so the user can unplug it first.
    if (const Emulator::Cable* cable = e.cable_of(b); cable && cable->wire->plugged()) {
        throw Refusal("board '" + w[0] + "' takes its external clock from the cable " +
                      cable->spec.text() + " (unplug-cable first)");
    }
    b.with_tdc([&](TdcBlock& block, auto&) { block.pll().set_external_alive(alive); });
    return "ok";
}

std::string tdc_readout_errors(Emulator& e, const Words& w) {
    // The count is bounded by TdcModel::kMaxReadoutErrors before the TDC is entered; the channel
    // is checked inside, against the layout.
    const auto count =
        static_cast<unsigned>(control_number(w[2], TdcModel::kMaxReadoutErrors, "count"));
    tdc_board(e, w[0]).with_tdc([&](TdcBlock& block, auto&) {
        block.tdc().set_readout_errors(channel(block, w[1]), count);
    });
    return "ok";
}

std::string tdc_coarse_rst(Emulator& e, const Words& w) {
    Board& b = tdc_board(e, w[0]);
    b.with_tdc([&](TdcBlock& block, auto&) {
        block.port().sync();
        // Drives the coarse-reset input at the board's present time, after the port has been
        // synced.
        block.tdc().coarse_reset_input(b.clock().now(), true);
    });
    return "ok";
}

}  // namespace ksim
