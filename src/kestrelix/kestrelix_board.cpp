/*
 * These are the board's register primitives and the FPGA settings built on them. read_user and
 * write_user move one 16-bit user register per request through the VelkBoard. KSTX_REG_MISC packs
 * several independent fields, so every setter for it goes through update_misc, which clears one
 * field with a keep mask and ORs in the new bits. The constructor's steps depend on their order:
 * discovery and parameter definition, FTDI clock, saving then clearing the FSM bit, board
 * identity, and finally the compatibility mux that identity selects. The destructor writes the
 * saved FSM bit back.
 */
#include "kestrelix/kestrelix_board.h"

#include <easylogging++.h>

#include <chrono>
#include <cstdio>

#include "velk/core/hex_text.h"
#include "velk/util/sleep.h"

using velk::hex_text;

namespace {

constexpr uint16_t misc_fsm_bit = 1u << 8;
constexpr uint16_t misc_trigger_mon_bit = 1u << 9;

std::string misc_line(uint64_t value) {
    return "FPGA: REG[KSTX_REG_MISC=" + hex_text(KSTX_REG_MISC) + "] = 0x" + hex_text(value);
}

}  // namespace

KestrelixBoard::KestrelixBoard(VelkBoard* board)
    : board(board), params(board->get_spi_master(0, 0, asic_word_bytes), asic_register_width) {
    specs = board->discover();
    define_asic_params(params);
    enable_ftdi_clk(true);
    // This records the current FSM bit in saved_fsm before the next line clears it. In the other
    // order, the cleared value would be saved and the destructor would leave the FSM off.
    enable_fpga_fsm();
    enable_fpga_fsm(false);
    get_board_id_info();
    // This must follow get_board_id_info, which may change compat_mux. Boards it does not
    // recognise keep the member's value.
    set_compat_mux(compat_mux);
}

KestrelixBoard::~KestrelixBoard() {
    // A destructor must not throw: a board that stopped answering keeps its FSM bit.
    try {
        enable_fpga_fsm(saved_fsm);
    } catch (const std::string& error) {
        LOG(ERROR) << "Could not restore the FPGA FSM setting: " << error;
    }
}

void KestrelixBoard::get_board_id_info() {
    board->get_board_id_info(project, type, number, revision);
    if (project != "KSX")
        LOG(WARNING) << "Board project name is '" << project << "' (and should be 'KSX')";
    // Only these two number and revision pairs choose a mux. Every other board leaves compat_mux
    // unchanged.
    if (number == 1 && revision == 1) compat_mux = 0;
    if (number == 2 && revision == 1) compat_mux = 1;
}

int KestrelixBoard::get_board_version() { return board->get_board_version("KESTRELIX-T-001-"); }

VelkSPI KestrelixBoard::get_spi_master() { return board->get_spi_master(0, 0, asic_word_bytes); }

void KestrelixBoard::enable_ftdi_clk(bool on) { board->enable_ftdi_clk(on); }

void KestrelixBoard::set_channel_b_gpio(bool high) { board->set_channel_b_gpio(high); }

void KestrelixBoard::asic_reset() {
    LOG(DEBUG) << "ASIC Reset.";
    board->user_reset_cmd();
}

uint16_t KestrelixBoard::read_user(uint8_t addr) {
    BYTE a = addr;
    uint64_t value = 0;
    // The value arrives as 64 bits, and only its low 16 bits are returned.
    board->read_register(1, &a, &value);
    return static_cast<uint16_t>(value);
}

void KestrelixBoard::write_user(uint8_t addr, uint64_t value) {
    BYTE a = addr;
    // User registers are 16 bits wide, so any higher bits of value are dropped before the write.
    uint64_t v = value & 0xFFFF;
    board->write_register(1, &a, &v);
}

void KestrelixBoard::update_misc(uint16_t keep, uint16_t set) {
    // The read comes first so the other fields survive. For example, keep 0xF3FF clears bits
    // 10-11, and `set` supplies their new content.
    const auto value = static_cast<uint16_t>((read_user(KSTX_REG_MISC) & keep) | set);
    write_user(KSTX_REG_MISC, value);
    LOG(DEBUG) << misc_line(value);
}

void KestrelixBoard::set_injection_reg(uint64_t mask) {
    write_user(KSTX_REG_INJECTION, mask);
    LOG(DEBUG) << "FPGA: REG[KSTX_REG_INJECTION=" << hex_text(KSTX_REG_INJECTION) << "] = 0x"
               << hex_text(mask & 0xFFFF);
}

void KestrelixBoard::set_injection_channels(std::vector<unsigned int> list) {
    uint64_t mask = 0;
    for (unsigned ch : list)
        if (ch < 64) mask |= uint64_t{1} << ch;
    set_injection_reg(mask);
}

uint64_t KestrelixBoard::clear_all_injection_pulse() {
    // Returns the previous mask, so a caller can restore it later with set_injection_reg.
    const uint16_t old = read_user(KSTX_REG_INJECTION);
    set_injection_reg(0);
    return old;
}

void KestrelixBoard::set_mux4x_4to1(int a, int b, int c, int d) {
    const uint16_t old = read_user(KSTX_REG_MUX4TO1);
    // Four 2-bit selectors fill the low byte: a in bits 0-1 up through d in bits 6-7, while the
    // high byte keeps its old value. Each selector is expected to be 0-3, because a larger value
    // overlaps the next field.
    const auto value = static_cast<uint16_t>((old & 0xFF00) | d << 6 | c << 4 | b << 2 | a);
    write_user(KSTX_REG_MUX4TO1, value);
    LOG(DEBUG) << "FPGA: REG[KSTX_REG_MUX4TO1=" << hex_text(KSTX_REG_MUX4TO1) << "] = 0x"
               << hex_text(value);
}

void KestrelixBoard::trigger_sel(bool soft, uint8_t source) {
    // Bits 5-7 are cleared, then soft goes into bit 5 and source from bit 6 up. For example, soft
    // true with source 1 writes 0x60 into that field.
    update_misc(0xFF1F, static_cast<uint16_t>(soft << 5 | source << 6));
}

void KestrelixBoard::vose_mux_sel(uint8_t enable, uint8_t channel) {
    // enable goes into bit 4 and channel into bits 0-3, with the result masked to 5 bits. For
    // example, enable 1 and channel 3 give 0x13.
    update_misc(0xFFE0, static_cast<uint16_t>((enable << 4 | channel) & 0x1F));
}

void KestrelixBoard::vose_mux_sel_aux(uint8_t selection) {
    // The selection occupies bits 12-15, and bits 0-11 are kept.
    update_misc(0x0FFF, static_cast<uint16_t>(selection << 12));
}

void KestrelixBoard::set_compat_mux(uint8_t value) {
    // Only the low two bits of value are used, and they are placed in bits 10-11.
    const unsigned mux = value & 3u;
    LOG(DEBUG) << "FPGA Compatibility MUX = " << mux;
    update_misc(0xF3FF, static_cast<uint16_t>(mux << 10));
}

void KestrelixBoard::enable_trigger_mon(bool on) {
    LOG(DEBUG) << "Set Kestrelix Trigger Monitor (SMA): " << (on ? "Enabled" : "Disabled");
    // Only bit 9 changes, and every other MISC bit is kept.
    update_misc(static_cast<uint16_t>(~misc_trigger_mon_bit), on ? misc_trigger_mon_bit : 0);
}

void KestrelixBoard::enable_fpga_fsm(bool on) {
    LOG(DEBUG) << "Set Kestrelix External FSM: " << (on ? "Enabled" : "Disabled");
    update_misc(static_cast<uint16_t>(~misc_fsm_bit), on ? misc_fsm_bit : 0);
}

void KestrelixBoard::enable_fpga_fsm() {
    const uint16_t misc = read_user(KSTX_REG_MISC);
    LOG(DEBUG) << misc_line(misc);
    // This overload only reads and records the FSM bit; it writes nothing to the board.
    saved_fsm = (misc & misc_fsm_bit) != 0;
}

void KestrelixBoard::set_trigger_delay_ns(double ns) {
    // The delay is rounded to the nearest cycle count. For example, 100 ns / 3.33333333 ns is
    // about 30.0000003, which becomes 30 after adding 0.5. write_user then keeps only the low 16
    // bits of the count.
    const auto cycles = static_cast<uint64_t>(ns / trigger_delay_cycle_ns + 0.5);
    write_user(KSTX_REG_TRG_DELAY, cycles);
    LOG(DEBUG) << "Trigger delay set to " << ns << " ns (" << cycles << " clock cycles)";
}
