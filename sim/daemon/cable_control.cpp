/*
 * Implements the coincidence-cable control commands. cable_status lists every cable the emulator
 * holds with both boards' coincidence settings. unplug-cable and plug-cable find the cable a named
 * board is on and switch its wire, stamped with an emulated time.
 */
#include "daemon/cable_control.h"

#include <sstream>

namespace ksim {

namespace {

const Emulator::Cable& board_cable(Emulator& e, const std::string& name) {
    const Emulator::Cable* cable = e.cable_of(control_board(e, name));
    // control_board already refused an unknown name; this refuses a known board that has no cable.
    if (!cable) throw Refusal("board '" + name + "' is on no cable");
    return *cable;
}

std::string set_plugged(Emulator& e, const std::string& name, bool plugged) {
    const Emulator::Cable& cable = board_cable(e, name);
    // The time always comes from the cable's first board, whichever of the two boards was named.
    cable.wire->set_plugged(plugged, cable.first->clock().now());
    return "ok";
}

}  // namespace

std::string cable_status(Emulator& e, const Words&) {
    std::ostringstream out;
    for (const Emulator::Cable& c : e.cables()) {
        const BoardProfile& a = c.first->profile();
        const BoardProfile& b = c.second->profile();
        // Newline only between cables, so no cables give an empty string.
        if (out.tellp() > 0) out << '\n';
        out << c.spec.text() << (c.wire->plugged() ? " plugged " : " unplugged ")
            << c.first->serial() << ' ' << c.second->serial() << " jitter-ps "
            << a.coincidence_jitter_ps << ' ' << b.coincidence_jitter_ps << " window-ns "
            << a.coincidence_window_ns << ' ' << b.coincidence_window_ns << " rate "
            << a.coincidence_rate;
    }
    return out.str();
}

std::string unplug_cable(Emulator& e, const Words& w) { return set_plugged(e, w[0], false); }

std::string plug_cable(Emulator& e, const Words& w) { return set_plugged(e, w[0], true); }

}  // namespace ksim
