/*
 * Renders everything a host can observe of a board as text, so that two snapshots can be compared
 * as strings. It writes the plugged flag, then each interface's settings and queue, then the
 * core's counters and all 256 internal and user registers, then every ASIC bank. When a model call
 * throws FpgaUnconfigured, the text written so far is kept and ends with that message instead.
 */
#include "sim_state.h"

#include <sstream>

namespace fuzz {

namespace {

void describe(std::ostringstream& out, const char* name, const ksim::FtInterface::State& s) {
    const ksim::FtSettings& f = s.settings;
    // Byte-wide fields are wrapped in unsigned{} so the stream prints them as numbers, not as
    // characters.
    out << name << " present " << s.present << " open " << s.open << " mode "
        << unsigned{f.bit_mode} << " mask " << unsigned{f.bit_mask} << " timeouts "
        << f.read_timeout_ms << "/" << f.write_timeout_ms << " latency " << unsigned{f.latency_ms}
        << " usb " << f.usb_in_size << "/" << f.usb_out_size << " flow " << f.flow_control
        << " chars " << unsigned{f.xon} << unsigned{f.xoff} << unsigned{f.event_char}
        << unsigned{f.event_enable} << unsigned{f.error_char} << unsigned{f.error_enable}
        << " queued " << s.queued << "\n";
}

}  // namespace

std::string board_state(ksim::Board& board) {
    std::ostringstream out;
    out << "plugged " << board.plugged() << "\n";
    describe(out, "A", board.interface_a().state());
    describe(out, "B", board.interface_b().state());
    try {
        board.with_models([&](ksim::CoreModel& core, ksim::FpgaLink& link, auto&) {
            out << "daq " << core.daq_enabled() << " " << unsigned{core.daq_value()} << " unknown "
                << core.unknown_bytes() << " lost " << link.lost_bytes() << " requests "
                << core.request_log().size() << " fast " << core.fast_command_log().size() << "\n";
            // The counter is unsigned, not uint8_t, so that it reaches 256 and the loop ends after
            // address 255.
            for (unsigned a = 0; a < 256; ++a)
                out << unsigned{core.internal_registers().read(static_cast<uint8_t>(a))} << ","
                    << core.user_register(static_cast<uint8_t>(a)) << " ";
            out << "\n";
        });
        board.with_asic([&](ksim::AsicModel& asic, auto&) {
            for (unsigned b = 0; b < ksim::AsicModel::kBanks; ++b)
                out << asic.bank(static_cast<uint8_t>(b)) << " ";
            out << "\n";
        });
    } catch (const ksim::FpgaUnconfigured& e) {
        // Lines from a model call that did not run are simply absent, so a configured and an
        // unconfigured board never give the same text.
        out << "unconfigured: " << e.what() << "\n";
    }
    return out.str();
}

}  // namespace fuzz
