// Named-parameter model of an SPI-configured register set. Parameters are bit fields of banks;
// the model keeps a shadow of every bank, writes all writable banks in one SPI transfer and
// reads them back to verify, and renders or parses the configuration as "name = value" lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/core/velk_spi.h"

class VelkParams {
  public:
    struct Location {
        uint8_t reg;
        uint8_t offset;
        uint8_t width;
    };
    // One "name = value" entry of the configuration text.
    struct Setting {
        std::string name;
        uint16_t value;
    };

    VelkParams(VelkSPI spi, uint8_t register_width);

    void defineParam(std::string name, uint8_t reg, uint8_t offset, uint8_t width);
    void defineROParam(std::string name, uint8_t reg, uint8_t offset, uint8_t width);
    void defineComposedParam(std::string name, std::string msb_child, std::string lsb_child);
    void add_comment(std::string name, std::string text);

    void set_value(std::string name, uint16_t value);
    uint16_t get_value(std::string name);
    void set_param_value(std::string name, uint16_t value);
    uint16_t get_param_value(std::string name);
    void set_composed_param_value(std::string name, uint16_t value);
    uint16_t get_composed_param_value(std::string name) const;
    uint8_t get_width(std::string name);
    bool is_defined(std::string name) const;
    bool is_composed(std::string name);

    void dump_to_spi();
    void read_from_spi();

    std::string to_string();
    // Throws "Cannot write configuration file <path>" when the file cannot be written.
    void save_to_file(std::string path);
    // A missing file reads as empty; one that exists but cannot be read, or is not a regular
    // file, is an error. Entries before a faulty line have been applied.
    void load_from_file(std::string path);
    // Reads and checks the whole file (lines, names, numbers) without touching the shadow, so
    // that a faulty file can be refused before anything is configured. Errors as load_from_file.
    std::vector<Setting> read_settings(const std::string& path) const;
    void apply(const std::vector<Setting>& settings);
    void print_register_values();
    void set_hex_output(bool hex) { hex_output = hex; }

    // Shadow access, for callers that check what a transfer will carry.
    const std::map<uint8_t, uint64_t>& bank_values() const { return banks; }
    const std::vector<std::string>& param_names() const { return names; }

  private:
    uint64_t bank_mask() const;
    const Location& location(const std::string& name) const;
    const std::pair<std::string, std::string>& children(const std::string& name) const;
    uint16_t value_of(const std::string& name) const;
    uint8_t width_of(const std::string& name) const;
    size_t writable_banks() const;
    // Hands each entry of the file at `path` to `use`, in order; throws at the first faulty
    // line, quoting at most the start of a long name or value.
    void read_entries(const std::string& path,
                      const std::function<void(const std::string&, uint16_t)>& use) const;

    std::map<std::string, Location> params;
    std::map<std::string, std::pair<std::string, std::string>> composed;
    std::map<uint8_t, uint64_t> banks;
    std::vector<std::string> names;
    std::set<uint8_t> read_only;
    std::map<std::string, std::string> comments;
    uint8_t register_width;
    bool hex_output = true;
    VelkSPI spi;
};
