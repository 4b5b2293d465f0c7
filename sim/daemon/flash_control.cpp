/*
 * Implements the flash, flash-fault, power-cycle and fpga control commands on a board chosen by
 * control_board. Each one works inside the board's with_configuration, which passes the flash and
 * the FPGA models. Bad input throws Refusal, whose text becomes the answer. Each command checks
 * its own word count, but flash and flash-fault read w[1] unchecked, so they need at least two
 * words.
 */
#include "daemon/flash_control.h"

#include <fstream>

namespace ksim {

namespace {

// Shows the stored index, which for a page fault is a page number: flash_fault keeps the address
// divided by the page size, not the address given.
std::string fault_text(const std::optional<EpcsFlash::Fault>& fault) {
    if (!fault) return "none";
    return (fault->kind == EpcsFlash::Fault::kPage ? "page " : "sector ") +
           std::to_string(fault->index);
}

std::string flash_info(EpcsFlash& flash) {
    const EpcsDevice& d = flash.device();
    return std::string("device ") + d.name + "\nsize " + std::to_string(d.capacity()) +
           "\nsectors " + std::to_string(d.sectors) + "\nbusy " + std::to_string(flash.busy()) +
           "\nwel " + std::to_string(flash.write_enabled()) + "\nfault " +
           fault_text(flash.fault());
}

// The stream is checked only after close, so a failed open, write or flush all end in one Refusal;
// the file may already have been truncated by then.
std::string dump(EpcsFlash& flash, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto contents = flash.contents();
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw Refusal("cannot write the flash contents to '" + path + "'");
    return "wrote " + std::to_string(contents.size()) + " bytes to " + path;
}

}  // namespace

std::string flash(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_configuration([&](EpcsFlash& flash, auto&, auto&) {
        if (w[1] == "info" && w.size() == 2) return flash_info(flash);
        if (w[1] == "dump" && w.size() == 3) return dump(flash, w[2]);
        throw Refusal(std::string("usage: flash ") + kFlashUsage);
    });
}

std::string flash_fault(Emulator& e, const Words& w) {
    control_board(e, w[0]).with_configuration([&](EpcsFlash& flash, auto&, auto&) {
        const EpcsDevice& d = flash.device();
        if (w[1] == "none" && w.size() == 2) {
            flash.set_fault(std::nullopt);
        } else if (w[1] == "page" && w.size() == 3) {
            // Any address up to the last byte is accepted and turned into the page that holds it,
            // so two addresses in one page set the same fault.
            const auto address = control_number(w[2], d.capacity() - 1, "address");
            flash.set_fault(EpcsFlash::Fault{
                EpcsFlash::Fault::kPage, static_cast<uint32_t>(address / EpcsDevice::kPageBytes)});
        } else if (w[1] == "sector" && w.size() == 3) {
            const auto sector = control_number(w[2], d.sectors - 1, "sector");
            flash.set_fault(
                EpcsFlash::Fault{EpcsFlash::Fault::kSector, static_cast<uint32_t>(sector)});
        } else {
            throw Refusal(std::string("usage: flash-fault ") + kFlashFaultUsage);
        }
    });
    return "ok";
}

std::string power_cycle(Emulator& e, const Words& w) {
    control_board(e, w[0]).power_cycle();
    return "ok";
}

// An unconfigured FPGA answers its problem text as the reason; otherwise the source is flash or
// direct and the running firmware's profile is named.
std::string fpga(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_configuration([](auto&, const Fpga& fpga, auto&) {
        if (!fpga.configured())
            return "state unconfigured\nconfig-done 0\nreason " + fpga.problem();
        const char* source = fpga.source() == Fpga::Source::kFlash ? "flash" : "direct";
        return std::string("state ") + source + "\nconfig-done 1\nprofile " +
               fpga.firmware()->profile().name;
    });
}

}  // namespace ksim
