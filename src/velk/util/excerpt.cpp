/*
 * with_excerpts splits a message at each apostrophe and hands every stretch to excerpt, which cuts
 * long text back to a UTF-8 character boundary.
 */
#include "velk/util/excerpt.h"

namespace velk {

std::string excerpt(std::string_view text) {
    if (text.size() <= excerpt_limit) return std::string(text);
    size_t cut = excerpt_limit;
    // A UTF-8 continuation byte (10xxxxxx) would start the quote's end in mid-character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string with_excerpts(std::string_view message) {
    std::string out;
    for (size_t start = 0;;) {
        const size_t quote = message.find('\'', start);
        // With no apostrophe left, npos minus start stays huge, so substr takes the rest of the
        // message.
        out += excerpt(message.substr(start, quote - start));
        if (quote == std::string_view::npos) return out;
        out += '\'';
        start = quote + 1;
    }
}

}  // namespace velk
