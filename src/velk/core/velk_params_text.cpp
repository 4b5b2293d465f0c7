// The text form of a VelkParams: one "name = value" line per parameter, "#" comment lines.
#include <easylogging++.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "velk/core/hex_text.h"
#include "velk/core/velk_params.h"
#include "velk/util/excerpt.h"
#include "velk/util/text_file.h"

namespace {

// Strips blanks from both ends: "  gain = 3\r" gives "gain = 3", and a line of blanks only gives
// "".
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Unsigned with automatic base ("0x" hexadecimal, leading 0 octal, else decimal), kept to 16
// bits as the parameters are.
uint16_t parse_value(const std::string& text, int line) {
    try {
        // Base 0 lets stoull pick the base from the prefix. The cast keeps only the low 16 bits,
        // so "0x12345" becomes 0x2345.
        return static_cast<uint16_t>(std::stoull(text, nullptr, 0));
    } catch (const std::logic_error&) {
        throw "Line " + std::to_string(line) + ": value '" + velk::excerpt(text) +
            "' is not a number";
    }
}

}  // namespace

std::string VelkParams::to_string() {
    std::string text;
    std::set<std::string> child_names;
    // Comments of composed parameters are written first. Both halves of each pair are collected so
    // that the second loop leaves them out.
    for (const auto& [name, pair] : composed) {
        if (comments.count(name) != 0) text += comments.at(name);
        child_names.insert(pair.first);
        child_names.insert(pair.second);
    }
    for (const std::string& name : names) {
        if (child_names.count(name) != 0) continue;
        if (comments.count(name) != 0) text += comments.at(name);
        // Each value is written as hex or decimal depending on hex_output, so the text can be read
        // back: parse_value accepts both forms.
        const uint16_t value = get_value(name);
        text += name +
                (hex_output ? " = 0x" + velk::hex_text(value) : " = " + std::to_string(value)) +
                "\n";
    }
    return text;
}

void VelkParams::save_to_file(std::string path) {
    // The text is built before the file is opened, so a throw from to_string leaves the old file
    // untruncated.
    const std::string text = to_string();
    std::ofstream out(path, std::ios::trunc);
    if (out) out << text;
    // The flush check catches a write failure that only shows up when buffered text reaches the
    // file.
    if (!out || !out.flush()) throw "Cannot write configuration file " + path;
}

void VelkParams::read_entries(const std::string& path,
                              const std::function<void(const std::string&, uint16_t)>& use) const {
    const velk::TextFile file = velk::read_text_file(path);
    // A missing file is not an error: nothing is passed to use, and the parameters stay as they
    // were.
    if (file.status == velk::TextFile::missing) return;
    if (file.status == velk::TextFile::not_regular)
        throw "Cannot read configuration file " + path + ": it is not a regular file";
    if (file.status != velk::TextFile::read) throw "Cannot read configuration file " + path;
    std::istringstream in(file.text);
    std::string raw;
    // n counts from 1 so that messages name the line as an editor shows it.
    for (int n = 1; std::getline(in, raw); ++n) {
        const std::string line = trimmed(raw);
        if (!line.empty() && line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            throw "Line " + std::to_string(n) + " does not seem to have a =";
        const std::string name = trimmed(line.substr(0, equals));
        // The first bad line stops reading with a throw. Earlier lines have already been passed to
        // use, so load_from_file may leave some parameters set.
        if (!is_defined(name)) throw "Parameter " + velk::excerpt(name) + " has not been defined";
        // The value is everything after the first '=', so "a = b = 1" fails on "b = 1".
        use(name, parse_value(trimmed(line.substr(equals + 1)), n));
    }
}

void VelkParams::load_from_file(std::string path) {
    read_entries(path, [this](const std::string& name, uint16_t value) { set_value(name, value); });
}

// Collects every entry before any is set. A file that fails partway changes nothing, and apply can
// then set them all.
std::vector<VelkParams::Setting> VelkParams::read_settings(const std::string& path) const {
    std::vector<Setting> settings;
    read_entries(path, [&settings](const std::string& name, uint16_t value) {
        settings.push_back({name, value});
    });
    return settings;
}

void VelkParams::apply(const std::vector<Setting>& settings) {
    for (const Setting& s : settings) set_value(s.name, s.value);
}
