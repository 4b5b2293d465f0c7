/*
 * Keeps a shadow value per register bank and maps named parameters onto bit fields of those banks;
 * a composed parameter splits one value between two children that must already be defined.
 * Defining a parameter creates its bank at 0, and set_value and get_value touch only the shadow.
 * dump_to_spi writes the writable banks in one transfer and checks them with a read transfer,
 * while read_from_spi refreshes the shadow of all banks.
 */
#include "velk/core/velk_params.h"

#include <easylogging++.h>

#include <vector>

#include "velk/core/hex_text.h"

using velk::hex_text;

namespace {

// Widths of 64 or more return all ones, because shifting a 64-bit 1 by 64 is undefined; width 5
// gives 0x1F.
uint64_t low_bits(unsigned width) {
    return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

}  // namespace

VelkParams::VelkParams(VelkSPI spi, uint8_t register_width)
    : register_width(register_width), spi(spi) {}

uint64_t VelkParams::bank_mask() const { return low_bits(register_width); }

// A duplicate name throws std::string. Several parameters may share a register, and only the first
// one creates its bank.
void VelkParams::defineParam(std::string name, uint8_t reg, uint8_t offset, uint8_t width) {
    if (is_defined(name)) throw std::string("Already registered configuration register: ") + name;
    names.push_back(name);
    params[name] = Location{reg, offset, width};
    LOG(DEBUG) << "Registered param " << name;
    if (banks.count(reg) == 0) {
        LOG(DEBUG) << "Created new register bank at 0x" << hex_text(reg, 2);
        banks[reg] = 0;
    }
}

// Read-only status is recorded per register, so every parameter in that bank is left out of
// dump_to_spi.
void VelkParams::defineROParam(std::string name, uint8_t reg, uint8_t offset, uint8_t width) {
    defineParam(name, reg, offset, width);
    LOG(DEBUG) << "Defined read only param " << name << " in register 0x" << hex_text(reg);
    read_only.insert(reg);
}

// Children may be plain or composed, since is_defined checks both maps, so composition can nest
// and widths and values resolve recursively.
void VelkParams::defineComposedParam(std::string name, std::string msb_child,
                                     std::string lsb_child) {
    if (is_defined(name)) throw std::string("Already registered configuration register: ") + name;
    names.push_back(name);
    for (const std::string& child : {msb_child, lsb_child}) {
        if (!is_defined(child))
            throw "Parameter " + child +
                " has not previously been defined. Required when defining composed " + name;
    }
    LOG(DEBUG) << "Registered composed param " << name << " with " << msb_child << " and "
               << lsb_child << " as child params";
    composed[name] = {msb_child, lsb_child};
}

// Prefixes every line with '#' and replaces any earlier comment for name: "a\nb" becomes "#a\n#b
// \n".
void VelkParams::add_comment(std::string name, std::string text) {
    text += " ";
    std::string block;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        block += "#" + text.substr(start, end - start) + "\n";
    block += "#" + text.substr(start) + "\n";
    comments[name] = block;
}

bool VelkParams::is_defined(std::string name) const {
    return params.count(name) != 0 || composed.count(name) != 0;
}

bool VelkParams::is_composed(std::string name) { return composed.count(name) != 0; }

const VelkParams::Location& VelkParams::location(const std::string& name) const {
    const auto it = params.find(name);
    if (it == params.end()) throw "Parameter " + name + " has not been defined";
    return it->second;
}

const std::pair<std::string, std::string>& VelkParams::children(const std::string& name) const {
    const auto it = composed.find(name);
    if (it == composed.end()) throw "Parameter " + name + " has not been defined";
    return it->second;
}

void VelkParams::set_value(std::string name, uint16_t value) {
    if (!is_defined(name)) throw "Parameter " + name + " has not been defined";
    if (is_composed(name))
        set_composed_param_value(name, value);
    else
        set_param_value(name, value);
}

uint16_t VelkParams::get_value(std::string name) { return value_of(name); }

// Shifts the bank down by the offset and masks the width: bank 0x1234 with offset 4 and width 8
// gives 0x23. The result is cut to 16 bits.
uint16_t VelkParams::value_of(const std::string& name) const {
    if (composed.count(name) != 0) return get_composed_param_value(name);
    return static_cast<uint16_t>((banks.at(location(name).reg) >> location(name).offset) &
                                 low_bits(location(name).width));
}

// Keeps the bits below offset and above offset + width, and drops value bits beyond width. With
// old 0xABCD, offset 4, width 4 and value 7: above = 0xAB0, (0xAB0 | 7) << 4 = 0xAB70, and adding
// the low 0xD gives 0xAB7D.
void VelkParams::set_param_value(std::string name, uint16_t value) {
    const Location& at = location(name);
    LOG(DEBUG) << "Setting param value for param " << name << " to 0x" << hex_text(value);
    const uint64_t old = banks.at(at.reg);
    const unsigned top = at.offset + at.width;
    const uint64_t above = top >= 64 ? 0 : (old >> top) << at.width;
    const uint64_t updated =
        ((above | (value & low_bits(at.width))) << at.offset) | (old & low_bits(at.offset));
    LOG(DEBUG) << "Register bank data was 0x" << hex_text(old) << " and now is 0x"
               << hex_text(updated);
    banks[at.reg] = updated;
}

// location() throws for composed or undefined names, so this accepts plain parameters only.
uint16_t VelkParams::get_param_value(std::string name) {
    location(name);
    return value_of(name);
}

// The low wl bits go to the lsb child and the next wm bits to the msb child: widths 4 and 8 with
// 0x3A5 give lsb 0xA5 and msb 0x3. Higher bits are dropped after the warning.
void VelkParams::set_composed_param_value(std::string name, uint16_t value) {
    const auto [msb, lsb] = children(name);
    const unsigned wm = get_width(msb);
    const unsigned wl = get_width(lsb);
    LOG(DEBUG) << "Setting composed param value for param " << name << " to 0x" << hex_text(value);
    if ((uint64_t{value} >> (wm + wl)) != 0)
        LOG(WARNING) << "Data size for composed param " << name
                     << " is bigger than the total size of their children";
    set_value(lsb, static_cast<uint16_t>(value & low_bits(wl)));
    set_value(msb, static_cast<uint16_t>((uint64_t{value} >> wl) & low_bits(wm)));
}

uint16_t VelkParams::get_composed_param_value(std::string name) const {
    const auto& [msb, lsb] = children(name);
    // Reverses the split, so 0x3 and 0xA5 with an 8-bit lsb give 0x3A5.
    const auto result =
        static_cast<uint16_t>((uint64_t{value_of(msb)} << width_of(lsb)) + value_of(lsb));
    LOG(DEBUG) << "Param value for composed param " << name << " is 0x" << hex_text(result);
    return result;
}

uint8_t VelkParams::get_width(std::string name) { return width_of(name); }

uint8_t VelkParams::width_of(const std::string& name) const {
    if (composed.count(name) != 0) {
        const auto& [msb, lsb] = children(name);
        return static_cast<uint8_t>(width_of(msb) + width_of(lsb));
    }
    return location(name).width;
}

size_t VelkParams::writable_banks() const { return banks.size() - read_only.size(); }

void VelkParams::dump_to_spi() {
    std::vector<uint64_t> words;
    words.reserve(banks.size());
    for (const auto& [addr, value] : banks) {
        if (read_only.count(addr) != 0) {
            LOG(DEBUG) << "Skipping register 0x" << hex_text(addr) << " from spi dump";
            continue;
        }
        // The low register_width bits carry the value and the next seven carry the address: with
        // width 16, address 0x05 and value 0x1234 give 0x051234.
        words.push_back((uint64_t{addr} & 0x7F) << register_width | (value & bank_mask()));
    }
    spi.write_read(static_cast<int>(words.size()), words.data());

    words.clear();
    std::vector<uint8_t> addresses;
    for (const auto& [addr, value] : banks) {
        if (read_only.count(addr) != 0) continue;
        // Bit 7 of the address field marks a read, so address 5 sends 0x850000. The words as they
        // stand after the transfer are then compared with the shadow, through addresses, in map
        // order.
        words.push_back(uint64_t{addr | 0x80u} << register_width);
        addresses.push_back(addr);
    }
    spi.write_read(static_cast<int>(words.size()), words.data());

    unsigned mismatches = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const uint64_t got = words[i] & bank_mask();
        const uint64_t expected = banks.at(addresses[i]);
        if (got == expected) continue;
        ++mismatches;
        LOG(ERROR) << "Mismatch configuring registry 0x" << hex_text(addresses[i])
                   << ", expected 0x" << hex_text(expected) << " and got 0x" << hex_text(got);
    }
    // Mismatches are only logged; the shadow keeps the intended values.
    if (mismatches > 0)
        LOG(ERROR) << "There where " << mismatches
                   << " registers that did not properly store the configured value";
    LOG(DEBUG) << "All " << writable_banks() << " registers configured and tested";
}

void VelkParams::read_from_spi() {
    std::vector<uint64_t> words;
    words.reserve(banks.size());
    // Unlike dump_to_spi, this also asks for read-only banks. Both loops walk the same map in the
    // same order, so word i belongs to the i-th bank.
    for (const auto& entry : banks)
        words.push_back(uint64_t{entry.first | 0x80u} << register_width);
    spi.write_read(static_cast<int>(words.size()), words.data());
    size_t i = 0;
    for (auto& entry : banks) entry.second = words[i++] & bank_mask();
}

void VelkParams::print_register_values() {
    for (const auto& [addr, value] : banks)
        LOG(INFO) << "REG 0x" << hex_text(addr, 4) << " = 0x" << hex_text(value, 4);
}
