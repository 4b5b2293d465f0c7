/*
 * Handles the daq-stream command on one board found by index or serial. It either reports the DAQ
 * stream's counters, switches silent on or off, or parses one number and passes it to the setter
 * named by the sub-command. Every access to the stream goes through the board's with_models, which
 * hands over the FPGA link whose daq() is read or changed. Bad input is answered with the usage
 * text and ok false rather than a throw.
 */
#include "daemon/daq_control.h"

#include <functional>
#include <map>

#include "profile/text_number.h"

namespace ksim {

namespace {

// One "name value" line per counter, from enabled to link-rate; a bool goes through to_string as
// an int, so it prints as 0 or 1.
std::string describe(const DaqStream& d) {
    const DaqStream::Stats& s = d.stats();
    return "enabled " + std::to_string(d.enabled()) + "\nframes " + std::to_string(s.frames) +
           "\nlost-frames " + std::to_string(s.lost_frames) + "\ncheckpoints " +
           std::to_string(s.checkpoints) + "\nsent-bytes " + std::to_string(s.sent_bytes) +
           "\nflipped " + std::to_string(s.flipped) + "\ndropped " + std::to_string(s.dropped) +
           "\nskipped-checkpoints " + std::to_string(s.skipped_checkpoints) + "\nlink-rate " +
           std::to_string(d.link_rate());
}

}  // namespace

ControlAnswer daq_stream_control(Emulator& emulator, const std::vector<std::string>& args) {
    const ControlAnswer usage{false, std::string("usage: daq-stream ") + kDaqStreamUsage};
    if (args.size() < 2) return usage;
    Board* board = emulator.find_board(args[0]);
    if (!board) return {false, "no board '" + args[0] + "' (give an index from 0 or a serial)"};
    const std::string& what = args[1];
    // stats takes exactly two words; every other sub-command needs exactly three, checked next.
    if (what == "stats" && args.size() == 2) {
        return {true, board->with_models(
                          [](auto&, FpgaLink& link, auto&) { return describe(link.daq()); })};
    }
    if (args.size() != 3) return usage;
    if (what == "silent") {
        if (args[2] != "on" && args[2] != "off") return usage;
        board->with_models(
            [&](auto&, FpgaLink& link, auto&) { link.daq().set_silent(args[2] == "on"); });
        return {true, "ok"};
    }
    // The number is parsed before the sub-command is looked up, so an unknown sub-command with a
    // non-number value answers "not a number" instead of the usage.
    const auto value = parse_text_number(args[2]);
    if (!value) return {false, "'" + args[2] + "' is not a number"};
    const std::map<std::string, std::function<void(DaqStream&)>> setters = {
        {"rate", [&](DaqStream& d) { d.set_frame_rate(*value); }},
        {"link-rate", [&](DaqStream& d) { d.set_link_rate(*value); }},
        {"flip", [&](DaqStream& d) { d.flip_checkpoint_every(*value); }},
        {"drop", [&](DaqStream& d) { d.drop_every(*value); }},
        {"skip-checkpoint", [&](DaqStream& d) { d.skip_checkpoint_every(*value); }},
    };
    const auto it = setters.find(what);
    if (it == setters.end()) return usage;
    board->with_models([&](auto&, FpgaLink& link, auto&) { it->second(link.daq()); });
    return {true, "ok"};
}

}  // namespace ksim
