/*
 * Assembles one board. The constructor builds the ASIC, SPI bus, flash, FPGA, configuration wiring
 * and FT2232, loads the flash with the profile's image and configures the FPGA from it. The FPGA
 * builds each firmware through build_firmware, which keeps the board's own identity fields.
 * Accessors that reach the models take the chip lock, devices() produces the driver's records, and
 * unplug, plug and power_cycle move the USB side and the configuration.
 */
#include "board/board.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "profile/firmware_image.h"

namespace ksim {

namespace {

// The extra device's identity, as an FT232R UART cable shows it.
constexpr char kExtraSerial[] = "A50285BI";
constexpr char kExtraDescription[] = "FT232R USB UART";

template <size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    // Text is cut to N-1 bytes and the rest of the field is zero-filled, so the field always ends
    // in a NUL.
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
    // The vendor ID sits in the upper 16 bits and the product ID in the lower 16.
    r.id = uint32_t{kFtdiVendorId} << 16 | product_id;
    r.locid = locid;
    copy_text(r.serial, serial);
    copy_text(r.description, description);
    return r;
}

const EpcsDevice& flash_device(const std::string& name) {
    const EpcsDevice* device = find_epcs_device(name);
    if (!device) throw std::runtime_error("unknown flash '" + name + "'");
    return *device;
}

}  // namespace

std::string Board::default_serial(int index) {
    char text[16];
    // Index 0 gives "KX0001"; the modulo wraps index 9999 to "KX0000".
    std::snprintf(text, sizeof text, "KX%04d", (index + 1) % 10000);
    return text;
}

// Members initialise in their order of declaration in the class. That puts profile_ before serial_
// and clock_, clock_ before flash_, and asic_, spi_bus_, seed_, clock_ and cable_ before fpga_,
// whose factory uses them.
Board::Board(int index, BoardProfile profile, uint64_t seed, double time_scale,
             EmulatedClock::HostClock::time_point epoch)
    : index_(index),
      seed_(seed + static_cast<uint64_t>(index)),
      profile_(std::move(profile)),
      serial_(profile_.serial.empty() ? default_serial(index) : profile_.serial),
      clock_(profile_.time_scale.value_or(time_scale), EmulatedClock::HostClock::now, epoch),
      spi_bus_(asic_, kAsicSpiMaster),
      flash_(flash_device(profile_.flash), clock_),
      fpga_([this](const BoardProfile& p) { return build_firmware(p); }),
      wiring_(flash_, fpga_),
      chip_(fpga_, mpsse_, kFt2232ProductId) {
    if (profile_.extra_ftdi) extra_.emplace(extra_lock_, silent_, kFt232rProductId);
    mpsse_.wire(wiring_);
    // Programmed as the host programs it: every byte bit-reversed.
    std::vector<uint8_t> image = make_firmware_image(profile_);
    for (uint8_t& b : image) b = reverse_bits(b);
    flash_.preload(0, image);
    wiring_.configure_from_flash();
}

std::unique_ptr<Firmware> Board::build_firmware(const BoardProfile& image_profile) {
    // The image's profile decides what the firmware does. Serial, board ID, listing order, extra
    // device, flash and time scale are overwritten from the board's own profile, so loading
    // another image leaves the board's identity unchanged.
    BoardProfile running = image_profile;
    running.serial = profile_.serial;
    running.board_id = profile_.board_id;
    running.list_b_first = profile_.list_b_first;
    running.extra_ftdi = profile_.extra_ftdi;
    running.flash = profile_.flash;
    running.time_scale = profile_.time_scale;
    return std::make_unique<Firmware>(std::move(running), asic_, spi_bus_, seed_, clock_, cable_);
}

Firmware& Board::running() {
    Firmware* f = fpga_.firmware();
    if (!f) {
        throw FpgaUnconfigured("the FPGA of board " + serial_ + " is not configured (" +
                               fpga_.problem() + ")");
    }
    return *f;
}

std::optional<BoardProfile> Board::running_profile() {
    std::lock_guard guard(chip_.lock().mutex);
    if (const Firmware* f = fpga_.firmware()) return f->profile();
    return std::nullopt;
}

bool Board::has_tdc() {
    std::lock_guard guard(chip_.lock().mutex);
    return fpga_.firmware() && fpga_.firmware()->tdc();
}

void Board::connect_cable(CrtCable& wire, unsigned end, SharedHits hits) {
    std::lock_guard guard(chip_.lock().mutex);
    // Stored in cable_ so that firmware built later receives it through build_firmware; the
    // running firmware is connected now only if it has a TDC.
    cable_ = CableEnd{&wire, end, std::move(hits)};
    if (Firmware* f = fpga_.firmware(); f && f->tdc()) f->tdc()->connect(wire, end, cable_->hits);
}

std::vector<Board::Device> Board::devices() {
    // Example: index 0 gives LocIds 0x1011 for A, 0x1012 for B and 0x1001 for the extra device.
    const uint32_t base = 0x1000u * static_cast<uint32_t>(index_ + 1);
    const Device a{&interface_a(),
                   make_record(kFlagHighSpeed, kTypeFt2232h, kFt2232ProductId, base + 0x11,
                               serial_ + "A", profile_.board_id + " A")};
    const Device b{&interface_b(),
                   make_record(kFlagHighSpeed, kTypeFt2232h, kFt2232ProductId, base + 0x12,
                               serial_ + "B", profile_.board_id + " B")};
    std::vector<Device> list;
    // When present, the extra device always comes first, ahead of A and B.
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
    // The interfaces are unplugged before the chip lock is taken; the MPSSE reset and the pin
    // release happen under it.
    plugged_ = false;
    interface_a().unplug();
    interface_b().unplug();
    if (extra_) extra_->unplug();
    std::lock_guard guard(chip_.lock().mutex);
    mpsse_.reset();
    wiring_.release_pins();
}

void Board::power_cycle() {
    // The board is re-plugged only if it was plugged, so power-cycling an unplugged board leaves
    // it unplugged.
    const bool was_plugged = plugged_;
    unplug();
    {
        std::lock_guard guard(chip_.lock().mutex);
        wiring_.configure_from_flash();
    }
    if (was_plugged) plug();
}

void Board::plug() {
    interface_a().plug();
    interface_b().plug();
    if (extra_) extra_->plug();
    // plugged_ turns true only after every interface is plugged.
    plugged_ = true;
}

}  // namespace ksim
