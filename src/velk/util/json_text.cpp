/*
 * Writes JSON by hand: json_string escapes quotes, backslashes and control bytes and checks
 * non-ASCII sequences with utf8_length, while JsonObject keeps each member as finished JSON text
 * or a shared nested object. text() writes the members in order, recursing into nested objects
 * with two more spaces of indent.
 */
#include "velk/util/json_text.h"

#include <cmath>
#include <cstdio>

namespace velk {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8_length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t lowest = 0;
    // Leads C0 and C1 could only give overlong two-byte forms, and F5 upward values past U+10FFFF,
    // so they fail here.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    // 0x7F >> length keeps the lead's payload bits, five for a two-byte lead: 0xC3 & 0x1F = 3,
    // then continuation 0xA9 gives 3 << 6 | 0x29 = 0xE9.
    uint32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i + k) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // Overlong forms below lowest, values past U+10FFFF and surrogates are all rejected.
    return code >= lowest && code <= 0x10FFFF && !surrogate ? length : 0;
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = utf8_length(text, i);
            // A bad byte becomes one U+FFFD and the scan moves on by one byte, so any ASCII after
            // it is kept.
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    return out + "\"";
}

JsonObject& JsonObject::member(const std::string& key, std::string value,
                               std::shared_ptr<JsonObject> object) {
    Member fresh{key, std::move(value), std::move(object)};
    for (Member& m : members) {
        if (m.key != key) continue;
        // A repeated key overwrites the old member where it stood, so the key keeps its first
        // position.
        m = std::move(fresh);
        return *this;
    }
    members.push_back(std::move(fresh));
    return *this;
}

JsonObject& JsonObject::add(const std::string& key, const std::string& text) {
    return member(key, json_string(text));
}

JsonObject& JsonObject::add(const std::string& key, uint64_t number) {
    return member(key, std::to_string(number));
}

JsonObject& JsonObject::add(const std::string& key, int number) {
    return member(key, std::to_string(number));
}

JsonObject& JsonObject::add(const std::string& key, double number) {
    if (!std::isfinite(number)) return add_null(key);
    char text[32];
    // %.17g gives enough digits for a double to read back as the same value.
    std::snprintf(text, sizeof text, "%.17g", number);
    return member(key, text);
}

JsonObject& JsonObject::add(const std::string& key, bool flag) {
    return member(key, flag ? "true" : "false");
}

JsonObject& JsonObject::add_null(const std::string& key) { return member(key, "null"); }

JsonObject& JsonObject::add(const std::string& key, const std::vector<std::string>& texts) {
    std::string list = "[";
    for (size_t i = 0; i < texts.size(); ++i) list += (i == 0 ? "" : ", ") + json_string(texts[i]);
    return member(key, list + "]");
}

JsonObject& JsonObject::add(const std::string& key, const JsonObject& object) {
    // The object is copied into shared storage, so later changes to the caller's object do not
    // reach this member.
    return member(key, "", std::make_shared<JsonObject>(object));
}

std::string JsonObject::text(int indent) const {
    if (members.empty()) return "{}";
    const std::string inner(static_cast<size_t>(indent + 2), ' ');
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        out += inner + json_string(m.key) + ": ";
        out += m.object != nullptr ? m.object->text(indent + 2) : m.value;
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + std::string(static_cast<size_t>(indent), ' ') + "}";
}

}  // namespace velk
