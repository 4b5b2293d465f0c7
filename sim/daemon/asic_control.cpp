/*
 * Answers two control commands about one board's emulated discriminators. The discriminators
 * command runs truth inside the board's ASIC application; truth reads the discriminator model at
 * either the coarse settings named in the command or the ones the ASIC holds now. It writes one
 * line per time and trigger transition, the cluster, and each SiPM, then the dead channels. The
 * dead-channel command parses a channel and on/off, then sets that channel's dead flag through the
 * same access path.
 */
#include "daemon/asic_control.h"

#include <cstdio>

#include "asic/asic_application.h"

namespace ksim {

namespace {

// Highest coarse value accepted from a command word; control_number refuses anything above it.
constexpr unsigned kMaxCoarse = 63;

// Produces a line such as "time 3 baseline 0.1234 noise 0.0050"; snprintf cuts off anything beyond
// the 96-byte buffer.
std::string transition_line(const char* what, const Transition& t) {
    char text[96];
    std::snprintf(text, sizeof text, "%s baseline %.4f noise %.4f\n", what, t.baseline, t.noise);
    return text;
}

std::string channel_name(const char* family, int ch) {
    return std::string(family) + " " + std::to_string(ch);
}

std::string truth(const AsicApplication& app, const AsicModel& asic, const Words& w) {
    const DiscriminatorModel& m = app.discriminators();
    const DiscriminatorSettings now = DiscriminatorSettings::of(asic);
    // With three words, both coarse values come from the command. With one word, both come from
    // the ASIC's current settings.
    const auto time_coarse = static_cast<unsigned>(
        w.size() == 3 ? control_number(w[1], kMaxCoarse, "time coarse") : now.time_coarse);
    const auto trigger_coarse = static_cast<unsigned>(
        w.size() == 3 ? control_number(w[2], kMaxCoarse, "trigger coarse") : now.trigger_coarse);
    std::string text = "time-coarse " + std::to_string(time_coarse) + "\ntrigger-coarse " +
                       std::to_string(trigger_coarse) + "\n";
    for (int ch = 0; ch < DiscriminatorModel::kChannels; ++ch)
        text += transition_line(channel_name("time", ch).c_str(), m.time(ch, time_coarse));
    for (int ch = 0; ch < DiscriminatorModel::kChannels; ++ch)
        text += transition_line(channel_name("trigger", ch).c_str(), m.trigger(ch, trigger_coarse));
    text += transition_line("cluster", m.cluster());
    for (int ch = 0; ch < DiscriminatorModel::kChannels; ++ch) {
        const Sipm& s = m.sipm(ch);
        char line[128];
        std::snprintf(line, sizeof line, "sipm %d dark-rate-hz %.4f crosstalk %.4f gain-lsb %.4f\n",
                      ch, s.dark_rate_hz, s.crosstalk, m.gain(ch, time_coarse));
        text += line;
    }
    std::string dead;
    for (int ch = 0; ch < DiscriminatorModel::kChannels; ++ch)
        if (m.dead(ch)) dead += " " + std::to_string(ch);
    // For example, channels 2 and 5 dead give a last line of "dead 2 5" with no newline; no dead
    // channel gives "dead none".
    return text + "dead" + (dead.empty() ? " none" : dead);
}

}  // namespace

std::string discriminators(Emulator& e, const Words& w) {
    // The command table allows one to three words, so this refuses the two-word form, which would
    // give only one coarse value.
    if (w.size() == 2) throw Refusal(std::string("usage: discriminators ") + kDiscriminatorsUsage);
    return control_board(e, w[0]).with_asic_application(
        [&](const AsicApplication& app, const AsicModel& asic) { return truth(app, asic, w); });
}

std::string dead_channel(Emulator& e, const Words& w) {
    const auto ch =
        static_cast<int>(control_number(w[1], DiscriminatorModel::kChannels - 1, "channel"));
    const bool dead = control_choice(w[2], "on", "off");
    control_board(e, w[0]).with_asic_application(
        [&](AsicApplication& app, auto&) { app.set_dead(ch, dead); });
    return "ok";
}

}  // namespace ksim
