/*
 * These functions turn counter readings into photon count rates and format the rate scan's results
 * file. windows_for chooses how many hardware windows cover a capture time, and rate divides
 * counts by the time those windows span. header writes the column titles; row formats one
 * fine-threshold offset of a coarse step, both as a file line and as two console halves.
 */
#include "kestrelix/scan/count_rates.h"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace count_rates {

uint64_t windows_for(double ms) {
    // Written this way round, NaN measures nothing too.
    if (!(ms > 0)) return 0;
    // For example, 25 ms / 10.48576 is about 2.38, so ceil gives 3 windows (31.46 ms). Two windows
    // (20.97 ms) fall short, so both loops leave 3.
    auto n = static_cast<uint64_t>(std::ceil(ms / window_ms));
    // The quotient may round either way; the count is the smallest that reaches ms.
    while (static_cast<double>(n) * window_ms < ms) ++n;
    while (n > 1 && static_cast<double>(n - 1) * window_ms >= ms) --n;
    return n;
}

double rate(uint64_t counts, uint64_t windows) {
    // For example, 1000 counts over 3 windows (31.45728 ms) give about 31789 pulses per second.
    return static_cast<double>(counts) * 1000 / (static_cast<double>(windows) * window_ms);
}

std::string header(double milliseconds) {
    std::ostringstream out;
    out << "#Photon Count Rate (PCR) results file\n"
        << "#milliseconds_per_run = " << milliseconds << "\n";
    out << std::setfill('0');
    for (int ch = 0; ch < channels; ++ch) out << "PCR[" << std::setw(2) << ch << "]\t";
    out << "IbTRGthCoarse\t";
    for (int ch = 0; ch < channels; ++ch) out << "IthCh[" << std::setw(2) << ch << "]\t";
    out << "\n";
    return out.str();
}

Row row(const Step& step, unsigned i) {
    std::ostringstream rates[2];
    std::ostringstream thresholds_text;
    for (int ch = 0; ch < channels; ++ch) {
        // Channels 0-7 go to the first stream and channels 8-15 to the second, so the console can
        // print each half on its own.
        std::ostringstream& out = rates[ch / 8];
        if (step.channel_on[ch]) {
            const unsigned threshold = step.starts[ch] + i;
            // at() throws std::out_of_range when start + i passes 63, so a step's offsets must
            // stay within each enabled channel's range.
            out << step.table->at(ch).at(threshold) << "\t";
            thresholds_text << "   " << std::setw(2) << threshold << "   \t";
        } else {
            out << "  ---  \t";
            thresholds_text << "   --   \t";
        }
    }
    std::ostringstream line;
    line << rates[0].str() << rates[1].str() << "   " << std::setw(2) << step.coarse << "   \t"
         << thresholds_text.str() << "\n";
    return {rates[0].str(), rates[1].str(), line.str()};
}

}  // namespace count_rates
