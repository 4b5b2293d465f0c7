/*
 * Parses board 0's `discriminators` control reply into a DiscriminatorTruth, one line at a time,
 * choosing the field by the line's first word. A line of an unknown kind, or one whose numbers
 * fail to read, is reported as a non-fatal test failure. The struct is still returned with
 * whatever was read, and unmentioned fields keep their zero defaults.
 */
#include "discriminator_truth.h"

#include <gtest/gtest.h>

#include <sstream>

DiscriminatorTruth discriminator_truth(const SimDaemon& sim, const std::string& coarse) {
    DiscriminatorTruth truth;
    // The coarse values are appended only when given, so an empty string asks for the truth at the
    // board's current coarse settings.
    std::istringstream text(sim.ctl("discriminators 0" + (coarse.empty() ? "" : " " + coarse)));
    for (std::string line; std::getline(text, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        std::string key;
        unsigned ch = 0;
        DiscriminatorTruth::Level level;
        // Labels between the numbers are read into `key` and dropped, so only the order of the
        // numbers matters, not the label text.
        if (kind == "time-coarse") {
            in >> truth.time_coarse;
        } else if (kind == "trigger-coarse") {
            in >> truth.trigger_coarse;
        } else if (kind == "time" || kind == "trigger") {
            in >> ch >> key >> level.baseline >> key >> level.noise;
            (kind == "time" ? truth.time : truth.trigger).at(ch) = level;
        } else if (kind == "cluster") {
            in >> key >> truth.cluster.baseline >> key >> truth.cluster.noise;
        } else if (kind == "sipm") {
            in >> ch;
            // at() throws on a channel of 16 or more instead of writing past the array.
            DiscriminatorTruth::Sipm& s = truth.sipm.at(ch);
            in >> key >> s.dark_rate_hz >> key >> s.crosstalk >> key >> s.gain_lsb;
        } else if (kind == "dead") {
            // The dead list is read to the end of the line, so the stream always ends failed;
            // `continue` skips the fail check for it. The word "none" adds nothing, giving an
            // empty set.
            for (std::string word; in >> word;)
                if (word != "none") truth.dead.insert(static_cast<unsigned>(std::stoul(word)));
            continue;
        } else {
            // The line is still fail-checked below, which can add a second failure for the same
            // line.
            ADD_FAILURE() << "unexpected truth line: " << line;
        }
        EXPECT_FALSE(in.fail()) << line;
    }
    return truth;
}
