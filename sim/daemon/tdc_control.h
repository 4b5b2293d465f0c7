// Control commands of the emulated PLL and TDC: the truth tests compare the host's results
// with (the fine codes' widths, the hits sent, the PLL's state) and the faults of the clocks and
// the readout. Each refuses a board whose firmware has no TDC.
#pragma once

#include <string>

#include "daemon/control_words.h"

namespace ksim {

// "<code> <width ps>" per fine code of the channel's rising or falling line at the present
// sampling period.
std::string tdc_bins(Emulator& e, const Words& w);
// The last n hits sent, oldest first: channel, rise (ps after the coarse counter's origin),
// width (ps), the raw word, "single" or "shared:<slot>" (the coincidence source's pulse, the
// same on both boards of a cable), the source's rising edge (ps after the emulated epoch,
// without jitter) and the board's jitter on it (ps), tab separated.
std::string tdc_hits(Emulator& e, const Words& w);
std::string tdc_pll(Emulator& e, const Words& w);
std::string pll_unlock(Emulator& e, const Words& w);
std::string ext_clock(Emulator& e, const Words& w);
std::string tdc_readout_errors(Emulator& e, const Words& w);
// A pulse on the TDC_COARSE_RST input.
std::string tdc_coarse_rst(Emulator& e, const Words& w);

}  // namespace ksim
