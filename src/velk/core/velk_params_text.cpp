// The text form of a VelkParams: one "name = value" line per parameter, "#" comment lines.
#include <easylogging++.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <stdexcept>

#include "velk/core/hex_text.h"
#include "velk/core/velk_params.h"

namespace {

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
        return static_cast<uint16_t>(std::stoull(text, nullptr, 0));
    } catch (const std::logic_error&) {
        throw "Line " + std::to_string(line) + ": value '" + text + "' is not a number";
    }
}

bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

bool is_directory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string VelkParams::to_string() {
    std::string text;
    std::set<std::string> child_names;
    for (const auto& [name, pair] : composed) {
        if (comments.count(name) != 0) text += comments.at(name);
        child_names.insert(pair.first);
        child_names.insert(pair.second);
    }
    for (const std::string& name : names) {
        if (child_names.count(name) != 0) continue;
        if (comments.count(name) != 0) text += comments.at(name);
        const uint16_t value = get_value(name);
        text += name +
                (hex_output ? " = 0x" + velk::hex_text(value) : " = " + std::to_string(value)) +
                "\n";
    }
    return text;
}

void VelkParams::save_to_file(std::string path) {
    const std::string text = to_string();
    std::ofstream out(path, std::ios::trunc);
    if (out) out << text;
    if (!out || !out.flush()) throw "Cannot write configuration file " + path;
}

void VelkParams::load_from_file(std::string path) {
    std::ifstream in(path);
    if (!in || is_directory(path)) {
        if (exists(path)) throw "Cannot read configuration file " + path;
        return;
    }
    std::string raw;
    for (int n = 1; std::getline(in, raw); ++n) {
        const std::string line = trimmed(raw);
        if (!line.empty() && line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            throw "Line " + std::to_string(n) + " does not seem to have a =";
        const std::string name = trimmed(line.substr(0, equals));
        set_value(name, parse_value(trimmed(line.substr(equals + 1)), n));
    }
    if (in.bad()) throw "Cannot read configuration file " + path;
}
