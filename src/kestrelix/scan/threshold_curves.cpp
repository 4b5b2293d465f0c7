/*
 * These functions read a transition threshold out of a duty-cycle curve and write the threshold
 * scan's results table. The table has one row per fine threshold, one column per curve, and a dash
 * for each disabled point.
 */
#include "kestrelix/scan/threshold_curves.h"

#include <cmath>
#include <sstream>

namespace threshold_curves {

uint16_t transition(const Curve& curve) {
    const auto distance = [](double x) { return std::fabs(x - 0.5); };
    uint16_t found = 0;
    // The end points are skipped because each lacks a neighbour, and later matches overwrite
    // earlier ones, so the highest qualifying threshold wins. For example, for 0, 0.3, 0.6, 1,
    // point 2 is 0.1 from one half, nearer than both 0.2 and 0.5.
    for (int p = 1; p < points - 1; ++p) {
        const double here = distance(curve[p]);
        const bool nearest = distance(curve[p - 1]) > here && distance(curve[p + 1]) > here;
        const bool clean_step = curve[p] == 1 && curve[p - 1] == 0;
        if (nearest || clean_step) found = static_cast<uint16_t>(p);
    }
    return found;
}

std::string results_text(const ScanResult& result) {
    std::ostringstream out;
    out << "#NSamples = " << result.n_samples << "\n"
        << "#IbITthCoarse  = " << result.time_coarse << "\n"
        << "#IbTRGthCoarse = " << result.trigger_coarse << "\n"
        << "VTH\t";
    for (int ch = 0; ch < channels; ++ch) out << "IthCh[" << ch << "]\t";
    for (int ch = 0; ch < channels; ++ch) out << "ITRGthCh[" << ch << "]\t";
    out << "ICTth\n";
    for (int v = 0; v < points; ++v) {
        out << v << "\t";
        for (const Curve& curve : result.curves) {
            // Any value at or below -1 is printed as a dash rather than a number.
            if (curve[v] <= disabled)
                out << "-";
            else
                out << curve[v];
            out << "\t";
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace threshold_curves
