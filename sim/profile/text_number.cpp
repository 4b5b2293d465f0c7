/*
 * Parses a whole string as an unsigned 64-bit number, decimal or 0x/0X-prefixed hex; a sign, a
 * space, overflow or any trailing text gives nullopt.
 */
#include "profile/text_number.h"

#include <charconv>

namespace ksim {

std::optional<uint64_t> parse_text_number(const std::string& text) {
    // "0x" alone is too short to count as hex, so it is parsed as decimal and fails at 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (first == last || ec != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace ksim
