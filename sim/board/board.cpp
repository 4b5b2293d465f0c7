#include "board/board.h"

#include <algorithm>
#include <cstdio>

namespace ksim {

namespace {

// The extra device's identity, as an FT232R UART cable shows it.
constexpr char kExtraSerial[] = "A50285BI";
constexpr char kExtraDescription[] = "FT232R USB UART";

template <size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    const size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.data(), n, field);
    std::fill(field + n, field + N, '\0');
}

simwire::DeviceRecord make_record(uint32_t flags, uint32_t type, uint16_t product_id,
                                  uint32_t locid, const std::string& serial,
                                  const std::string& description) {
    simwire::DeviceRecord r{};
    r.flags = flags;
    r.type = type;
    r.id = uint32_t{kFtdiVendorId} << 16 | product_id;
    r.locid = locid;
    copy_text(r.serial, serial);
    copy_text(r.description, description);
    return r;
}

}  // namespace

std::string Board::default_serial(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "KX%04d", (index + 1) % 10000);
    return text;
}

Board::Board(int index, BoardProfile profile, uint64_t seed, double time_scale,
             EmulatedClock::HostClock::time_point epoch)
    : index_(index),
      seed_(seed + static_cast<uint64_t>(index)),
      profile_(std::move(profile)),
      serial_(profile_.serial.empty() ? default_serial(index) : profile_.serial),
      clock_(profile_.time_scale.value_or(time_scale), EmulatedClock::HostClock::now, epoch),
      spi_bus_(asic_, kAsicSpiMaster),
      app_(asic_, seed_, clock_),
      core_(profile_, spi_bus_),
      link_(core_, clock_),
      chip_(link_, mpsse_, kFt2232ProductId) {
    if (profile_.extra_ftdi) extra_.emplace(extra_lock_, silent_, kFt232rProductId);
    core_.attach_application(&app_);
    link_.configure_daq(profile_, seed_);
    if (profile_has_tdc(profile_)) {
        tdc_.emplace(profile_, seed_, clock_);
        tdc_->attach(core_, link_.daq());
    }
}

std::vector<Board::Device> Board::devices() {
    const uint32_t base = 0x1000u * static_cast<uint32_t>(index_ + 1);
    const Device a{&interface_a(),
                   make_record(kFlagHighSpeed, kTypeFt2232h, kFt2232ProductId, base + 0x11,
                               serial_ + "A", profile_.board_id + " A")};
    const Device b{&interface_b(),
                   make_record(kFlagHighSpeed, kTypeFt2232h, kFt2232ProductId, base + 0x12,
                               serial_ + "B", profile_.board_id + " B")};
    std::vector<Device> list;
    if (extra_) {
        list.push_back({&*extra_, make_record(0, kTypeFt232r, kFt232rProductId, base + 0x01,
                                              kExtraSerial, kExtraDescription)});
    }
    if (profile_.list_b_first) {
        list.push_back(b);
        list.push_back(a);
    } else {
        list.push_back(a);
        list.push_back(b);
    }
    return list;
}

void Board::unplug() {
    plugged_ = false;
    interface_a().unplug();
    interface_b().unplug();
    if (extra_) extra_->unplug();
    std::lock_guard guard(chip_.lock().mutex);
    mpsse_.reset();
}

void Board::plug() {
    interface_a().plug();
    interface_b().plug();
    if (extra_) extra_->plug();
    plugged_ = true;
}

}  // namespace ksim
