// Text the TDC's messages and file names share.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>

namespace tdc_text {

// A message part holding numbers formatted as a fresh stream formats them: the logger's own
// stream keeps whatever precision an earlier line set.
template <typename... Parts>
std::string text(const Parts&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
}

// "<base>_<f>mhz.txt", f without decimals: each step of a frequency scan has its own file.
inline std::string step_file_name(const std::string& base, double f) {
    return text(base, "_", std::fixed, std::setprecision(0), f, "mhz.txt");
}

}  // namespace tdc_text
