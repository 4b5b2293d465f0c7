/*
 * Builds the FPGA's internal register map from a board profile. Each address gets a kind (unused,
 * read-only or writable) and a power-on value. The static address functions compute where the
 * profile-dependent blocks fall from the counts of masters, writers and TDC channels. Because
 * claim() ignores an address already taken, the constructor's order of claims decides which block
 * keeps an address where two meet.
 */
#include "core/internal_registers.h"

#include <charconv>

namespace ksim {

namespace {

// Firmware built before this date kept SPI clock dividers at master number + 1.
constexpr int kNewMasterMapYear = 2017;
constexpr int kNewMasterMapMonth = 11;
constexpr int kNewMasterMapDay = 5;

constexpr uint8_t kSpiDividerPowerOn = 3;
constexpr uint8_t kFirstSpiMaster = 2;  // SPI masters are numbered after two other masters

uint8_t ceil_div(uint8_t value, uint8_t by) { return static_cast<uint8_t>((value + by - 1) / by); }

uint8_t masters_base(const BoardProfile& p) {
    return static_cast<uint8_t>(15 + ceil_div(p.tdc_channels, 4));
}

}  // namespace

// Compares the part before the first space as Y/M/D, weighted Y*10000+M*100+D. Fields that are
// missing or fail to parse stay 0, which makes the date earlier.
bool firmware_date_before(const std::string& date, int year, int month, int day) {
    int parts[3] = {0, 0, 0};
    const std::string day_part = date.substr(0, date.find(' '));
    size_t start = 0;
    for (int& part : parts) {
        const size_t slash = day_part.find('/', start);
        const size_t end = slash == std::string::npos ? day_part.size() : slash;
        if (start <= end) std::from_chars(day_part.data() + start, day_part.data() + end, part);
        start = end + 1;
        if (start > day_part.size()) break;
    }
    return parts[0] * 10000 + parts[1] * 100 + parts[2] < year * 10000 + month * 100 + day;
}

// With 6 TDC channels the base is 15+2 = 17. With 1 I2C and 1 JTAG master, SPI master 2 sits at
// 1+17+1+2 = 21 on new firmware and at 3 on old firmware.
uint8_t InternalRegisters::spi_divider_address(const BoardProfile& p, uint8_t master) {
    if (firmware_date_before(p.date, kNewMasterMapYear, kNewMasterMapMonth, kNewMasterMapDay)) {
        return static_cast<uint8_t>(master + 1);
    }
    return static_cast<uint8_t>(p.i2c_masters + masters_base(p) + p.jtag_masters + master);
}

// Same profile with 1 SPI master and 3 writers: 17+1+1+1+3 = 23. The reference clock then follows
// at 23 + ceil(6/2) = 26.
uint8_t InternalRegisters::error_counters_address(const BoardProfile& p) {
    const uint8_t writers_base =
        static_cast<uint8_t>(masters_base(p) + p.i2c_masters + p.jtag_masters + p.spi_masters);
    return static_cast<uint8_t>(writers_base + p.daq_writers);
}

uint8_t InternalRegisters::ref_clock_address(const BoardProfile& p) {
    return static_cast<uint8_t>(error_counters_address(p) + ceil_div(p.tdc_channels, 2));
}

InternalRegisters::InternalRegisters(const BoardProfile& p) {
    kind_.fill(Kind::kUnused);
    // Claimed in order of precedence: when odd capabilities make two blocks meet, the earlier
    // block keeps the address. The blocks the host's discovery reads come before the TDC channel
    // block, and old firmware's SPI divider (at 3) gives way to the SPI master count.
    const uint8_t capabilities[] = {p.i2c_masters,  p.jtag_masters, p.spi_masters, p.daq_writers,
                                    p.tdc_channels, p.tdc_reg6,     p.tdc_reg7};
    // Addresses 1 to 7 hold the seven counts in the order of the array above.
    for (uint8_t i = 0; i < 7; ++i) {
        claim(static_cast<uint8_t>(1 + i), Kind::kReadOnly, capabilities[i]);
    }
    claim(8, Kind::kReadOnly, 0);  // status: PLL and TDC flags, all clear
    claim(9, Kind::kWritable, 0);
    claim(10, Kind::kWritable, p.daq_max_rate);
    claim(11, Kind::kWritable, p.tdc_min_pwidth);
    for (uint8_t addr = 12; addr <= 14; ++addr) claim(addr, Kind::kWritable, 0);
    // This uses tdc_channels/4 rounded down: 6 channels and one master of each kind put the writer
    // widths at 14+1+3 = 18 onward.
    const uint8_t writer_bits_base = static_cast<uint8_t>(14 + p.tdc_channels / 4 + p.i2c_masters +
                                                          p.jtag_masters + p.spi_masters);
    for (size_t i = 0; i < p.writer_bits.size(); ++i) {
        claim(static_cast<uint8_t>(writer_bits_base + i), Kind::kReadOnly, p.writer_bits[i]);
    }
    for (uint8_t k = 0; k < p.spi_masters; ++k) {
        claim(spi_divider_address(p, static_cast<uint8_t>(kFirstSpiMaster + k)), Kind::kWritable,
              kSpiDividerPowerOn);
    }
    const uint8_t error_counters_base = error_counters_address(p);
    for (uint8_t i = 0; i < ceil_div(p.tdc_channels, 2); ++i) {
        claim(static_cast<uint8_t>(error_counters_base + i), Kind::kReadOnly, 0);
    }
    claim(ref_clock_address(p), Kind::kReadOnly, p.ref_clk_mhz);
    // The enables are claimed last, so any block already placed at 15 onward keeps its address.
    for (uint8_t i = 0; i < ceil_div(p.tdc_channels, 4); ++i) {
        claim(static_cast<uint8_t>(15 + i), Kind::kWritable, 0);  // TDC channel enables
    }
    value_ = power_on_;
}

void InternalRegisters::claim(uint8_t addr, Kind kind, uint8_t power_on) {
    // Address 0 is never claimed, and the first claim of an address wins.
    if (addr == 0 || kind_[addr] != Kind::kUnused) return;
    kind_[addr] = kind;
    power_on_[addr] = power_on;
}

void InternalRegisters::write(uint8_t addr, uint8_t value) {
    // Writes to read-only or unused addresses are ignored.
    if (kind_[addr] == Kind::kWritable) value_[addr] = value;
}

// Unlike power_on(), read-only registers keep their current values here.
void InternalRegisters::clear_configuration() {
    for (size_t addr = 0; addr < value_.size(); ++addr) {
        if (kind_[addr] == Kind::kWritable) value_[addr] = power_on_[addr];
    }
}

void InternalRegisters::power_on() { value_ = power_on_; }

}  // namespace ksim
