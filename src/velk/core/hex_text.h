// Lower-case hexadecimal text for log lines and files. The logger keeps stream flags between
// messages, so no std::hex may reach it; values are formatted here instead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velk {

// `width` digits at least, zero-padded; 0 means no leading zeros.
inline std::string hex_text(uint64_t value, int width = 0) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace velk
