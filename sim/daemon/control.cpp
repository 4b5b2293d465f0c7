/*
 * Parses and runs the daemon's text control commands. run_control splits the command on whitespace
 * and looks the first word up in a static table of usage text, argument bounds and handlers. It
 * checks the argument count, then calls the handler with the remaining words. Handlers reach a
 * board through control_board and its model accessors, and reject bad input by throwing Refusal.
 * run_control turns a Refusal or FpgaUnconfigured into a failed answer; other exceptions pass out
 * of it. control_number, control_choice and control_board are also used by the other control
 * files.
 */
#include "daemon/control.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "daemon/asic_control.h"
#include "daemon/cable_control.h"
#include "daemon/control_words.h"
#include "daemon/daq_control.h"
#include "daemon/flash_control.h"
#include "daemon/tdc_control.h"
#include "profile/text_number.h"

namespace ksim {

namespace {

// run_control enforces min_args and max_args, so a handler can index words below min_args without
// checking; words up to max_args need their own size check.
struct Command {
    const char* usage;  // the arguments after the command word
    size_t min_args;
    size_t max_args;
    std::function<std::string(Emulator&, const Words&)> run;
};

// Chooses between the 8-bit internal registers and the 16-bit user registers; any other word is
// refused.
bool is_internal(const std::string& space) {
    if (space == "internal") return true;
    if (space == "user") return false;
    throw Refusal("register space '" + space + "' is neither 'internal' nor 'user'");
}

// Joins the formatted items with newlines and adds no trailing newline; no items give an empty
// string.
template <class Container, class Format>
std::string lines(const Container& items, Format format) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : "\n") + format(item);
    return text;
}

std::string list_boards(Emulator& e, const Words&) {
    return lines(e.boards(), [](const auto& b) {
        // Each line is "<index> <serial> <board_id> <running profile name>", with "unconfigured"
        // when no profile is running.
        const std::optional<BoardProfile> running = b->running_profile();
        return std::to_string(b->index()) + " " + b->serial() + " " + b->profile().board_id + " " +
               (running ? running->name : std::string("unconfigured"));
    });
}

std::string read_register(Emulator& e, const Words& w) {
    const bool internal = is_internal(w[1]);
    const auto addr = static_cast<uint8_t>(control_number(w[2], 255, "address"));
    const unsigned value = control_board(e, w[0]).with_models([&](CoreModel& core, auto&, auto&) {
        return internal ? unsigned{core.internal_registers().read(addr)}
                        : unsigned{core.user_register(addr)};
    });
    return std::to_string(value);
}

std::string set_register(Emulator& e, const Words& w) {
    const bool internal = is_internal(w[1]);
    const auto addr = static_cast<uint8_t>(control_number(w[2], 255, "address"));
    // The limit is 0xFF for internal and 0xFFFF for user, so the casts below never truncate. force
    // writes any internal register, read-only ones included, which a host write would leave alone.
    const uint64_t value = control_number(w[3], internal ? 0xFF : 0xFFFF, "value");
    control_board(e, w[0]).with_models([&](CoreModel& core, auto&, auto&) {
        if (internal) {
            core.internal_registers().force(addr, static_cast<uint8_t>(value));
        } else {
            core.set_user_register(addr, static_cast<uint16_t>(value));
        }
    });
    return "ok";
}

std::string fast_commands(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_models([](CoreModel& core, auto&, auto&) {
        return lines(core.fast_command_log(), [](const FastCommand& c) {
            // Each entry prints as "internal 5" or "user 5", oldest first in the log's order.
            return (c.internal ? "internal " : "user ") + std::to_string(c.code);
        });
    });
}

std::string requests(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_models([](CoreModel& core, auto&, auto&) {
        return lines(core.request_log(), [](const std::string& entry) { return entry; });
    });
}

std::string clear_log(Emulator& e, const Words& w) {
    // The core's logs and the ASIC's transfer log are cleared in the same call.
    control_board(e, w[0]).with_asic([](AsicModel& asic, CoreModel& core) {
        core.clear_logs();
        asic.clear_transfer_log();
    });
    return "ok";
}

std::string asic_banks(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_asic([](AsicModel& asic, auto&) {
        std::string text;
        for (unsigned addr = 0; addr < AsicModel::kBanks; ++addr) {
            char line[32];
            // Gives lines such as "0x03 0x1a2b", with a newline before every line but the first.
            std::snprintf(line, sizeof line, "%s0x%02x 0x%04x", addr ? "\n" : "", addr,
                          unsigned{asic.bank(static_cast<uint8_t>(addr))});
            text += line;
        }
        return text;
    });
}

std::string asic_bank(Emulator& e, const Words& w) {
    const auto addr = static_cast<uint8_t>(control_number(w[1], AsicModel::kBanks - 1, "bank"));
    return std::to_string(
        control_board(e, w[0]).with_asic([&](AsicModel& asic, auto&) { return asic.bank(addr); }));
}

std::string asic_fail(Emulator& e, const Words& w) {
    std::optional<uint8_t> bank;
    // "none" passes an empty optional to fail_store; any other word must be a bank from 0 to
    // kBanks - 1.
    if (w[1] != "none")
        bank = static_cast<uint8_t>(control_number(w[1], AsicModel::kBanks - 1, "bank"));
    control_board(e, w[0]).with_asic([&](AsicModel& asic, auto&) { asic.fail_store(bank); });
    return "ok";
}

std::string asic_transfers(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_asic([](AsicModel& asic, auto&) {
        return lines(asic.transfer_log(), [](const std::string& entry) { return entry; });
    });
}

std::string clock(Emulator& e, const Words& w) {
    const FtInterface::State a = control_board(e, w[0]).interface_a().state();
    // "on" only when interface A is present and its bit mode is synchronous FIFO.
    return a.present && a.settings.bit_mode == kModeSyncFifo ? "on" : "off";
}

std::string emulated_time(Emulator& e, const Words& w) {
    const EmulatedClock& clock = control_board(e, w[0]).clock();
    std::ostringstream out;
    // Prints the scale, then the raw count of the emulated clock's time since its epoch.
    out << "scale " << clock.scale() << "\nnow-ns " << clock.now().time_since_epoch().count();
    return out.str();
}

std::string daq(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_models([](CoreModel& core, auto&, auto&) {
        // "on <value>" while DAQ is enabled, otherwise "off".
        return core.daq_enabled() ? "on " + std::to_string(core.daq_value()) : std::string("off");
    });
}

std::string stats(Emulator& e, const Words& w) {
    return control_board(e, w[0]).with_models([](CoreModel& core, FpgaLink& link, auto&) {
        return "unknown-bytes " + std::to_string(core.unknown_bytes()) + "\nlost-bytes " +
               std::to_string(link.lost_bytes());
    });
}

std::string describe_interface(const char* name, const FtInterface::State& s) {
    const FtSettings& f = s.settings;
    std::ostringstream out;
    // The present and open flags print as 0 or 1.
    out << name << " present " << s.present << " open " << s.open << " mode "
        << unsigned{f.bit_mode} << " mask " << unsigned{f.bit_mask} << " read-timeout "
        << f.read_timeout_ms << " write-timeout " << f.write_timeout_ms << " latency "
        << unsigned{f.latency_ms} << " usb-in " << f.usb_in_size << " usb-out " << f.usb_out_size
        << " flow " << f.flow_control << " queued " << s.queued;
    return out.str();
}

std::string ftdi(Emulator& e, const Words& w) {
    Board& b = control_board(e, w[0]);
    return describe_interface("A", b.interface_a().state()) + "\n" +
           describe_interface("B", b.interface_b().state());
}

std::string mpsse(Emulator& e, const Words& w) {
    // Interface B's engine belongs to the FT2232: it answers whatever the FPGA runs.
    return control_board(e, w[0]).with_configuration([](auto&, auto&, MpsseEngine& engine) {
        return "loopback " + std::to_string(engine.loopback()) + "\nlow-pins " +
               std::to_string(engine.low_pins()) + "\nhigh-pins " +
               std::to_string(engine.high_pins());
    });
}

constexpr char kFaultUsage[] =
    "<board> mute|short <n> [request kind] | partial-write <bytes> <calls> | "
    "stuck-bit <line 0-7> <0|1> | clear";

std::string fault(Emulator& e, const Words& w) {
    Board& b = control_board(e, w[0]);
    const std::string& kind = w[1];
    // The table allows two to four words for every kind, so each branch checks its own count.
    // "clear" with extra words falls to the usage refusal. Clearing removes the write limit,
    // passed as (0, 0), and every link fault.
    if (kind == "clear" && w.size() == 2) {
        b.interface_a().limit_writes(0, 0);
        b.with_models([](auto&, FpgaLink& link, auto&) { link.clear_faults(); });
    } else if ((kind == "mute" || kind == "short") && (w.size() == 3 || w.size() == 4)) {
        const auto count = static_cast<uint32_t>(control_number(w[2], UINT32_MAX, "count"));
        // Without a fourth word the request kind is empty.
        const std::string request_kind = w.size() == 4 ? w[3] : "";
        b.with_models([&](auto&, FpgaLink& link, auto&) {
            if (kind == "mute")
                link.mute_replies(count, request_kind);
            else
                link.shorten_replies(count, request_kind);
        });
    } else if (kind == "partial-write" && w.size() == 4) {
        const auto bytes = static_cast<uint32_t>(control_number(w[2], UINT32_MAX, "byte count"));
        const auto calls = static_cast<uint32_t>(control_number(w[3], UINT32_MAX, "call count"));
        b.interface_a().limit_writes(bytes, calls);
    } else if (kind == "stuck-bit" && w.size() == 4) {
        const auto line = static_cast<uint8_t>(control_number(w[2], 7, "line"));
        // Level 1 sticks the line high, level 0 sticks it low.
        const bool high = control_number(w[3], 1, "level") == 1;
        b.with_models([&](auto&, FpgaLink& link, auto&) { link.stick_line(line, high); });
    } else {
        throw Refusal(std::string("usage: fault ") + kFaultUsage);
    }
    return "ok";
}

std::string unplug(Emulator& e, const Words& w) {
    control_board(e, w[0]).unplug();
    return "ok";
}

std::string plug(Emulator& e, const Words& w) {
    control_board(e, w[0]).plug();
    return "ok";
}

std::string seed(Emulator& e, const Words&) { return std::to_string(e.seed()); }

// Declared early so help can list the table defined below it.
const std::map<std::string, Command>& commands();

std::string help(Emulator&, const Words&) {
    return lines(commands(), [](const auto& entry) {
        // For example "reg <board> internal|user <addr>"; a command with no arguments prints as
        // its bare name. The order is alphabetical, as the map sorts by name.
        return entry.first + (entry.second.usage[0] ? " " : "") + entry.second.usage;
    });
}

const std::map<std::string, Command>& commands() {
    // Built once, on the first call, and shared by every connection.
    static const std::map<std::string, Command> table = {
        {"boards", {"", 0, 0, list_boards}},
        {"reg", {"<board> internal|user <addr>", 3, 3, read_register}},
        {"set-reg", {"<board> internal|user <addr> <value>", 4, 4, set_register}},
        {"fastcmds", {"<board>", 1, 1, fast_commands}},
        {"requests", {"<board>", 1, 1, requests}},
        {"clear-log", {"<board>", 1, 1, clear_log}},
        {"asic-banks", {"<board>", 1, 1, asic_banks}},
        {"asic-bank", {"<board> <bank>", 2, 2, asic_bank}},
        {"asic-fail", {"<board> <bank>|none", 2, 2, asic_fail}},
        {"asic-transfers", {"<board>", 1, 1, asic_transfers}},
        {"discriminators", {kDiscriminatorsUsage, 1, 3, discriminators}},
        {"dead-channel", {"<board> <channel> on|off", 3, 3, dead_channel}},
        {"clock", {"<board>", 1, 1, clock}},
        {"time", {"<board>", 1, 1, emulated_time}},
        {"daq", {"<board>", 1, 1, daq}},
        {"daq-stream",
         {kDaqStreamUsage, 2, 3,
          [](Emulator& e, const Words& w) {
              // daq_stream_control returns an answer instead of throwing, so a failure is rethrown
              // as a Refusal and run_control reports it like every other command.
              ControlAnswer answer = daq_stream_control(e, w);
              if (!answer.ok) throw Refusal(answer.text);
              return answer.text;
          }}},
        {"stats", {"<board>", 1, 1, stats}},
        {"ftdi", {"<board>", 1, 1, ftdi}},
        {"mpsse", {"<board>", 1, 1, mpsse}},
        {"fault", {kFaultUsage, 2, 4, fault}},
        {"unplug", {"<board>", 1, 1, unplug}},
        {"plug", {"<board>", 1, 1, plug}},
        {"tdc-bins", {"<board> <channel> rise|fall [<MHz>]", 3, 4, tdc_bins}},
        {"tdc-hits", {"<board> <n> [<older>]", 2, 3, tdc_hits}},
        {"tdc-pll", {"<board>", 1, 1, tdc_pll}},
        {"pll-unlock", {"<board> on|off", 2, 2, pll_unlock}},
        {"ext-clock", {"<board> alive|dead", 2, 2, ext_clock}},
        {"tdc-readout-errors", {"<board> <channel> <count 0-15>", 3, 3, tdc_readout_errors}},
        {"tdc-coarse-rst", {"<board>", 1, 1, tdc_coarse_rst}},
        {"cable", {"", 0, 0, cable_status}},
        {"unplug-cable", {"<board>", 1, 1, unplug_cable}},
        {"plug-cable", {"<board>", 1, 1, plug_cable}},
        {"flash", {kFlashUsage, 2, 3, flash}},
        {"flash-fault", {kFlashFaultUsage, 2, 3, flash_fault}},
        {"power-cycle", {"<board>", 1, 1, power_cycle}},
        {"fpga", {"<board>", 1, 1, fpga}},
        {"seed", {"", 0, 0, seed}},
        {"help", {"", 0, 0, help}},
    };
    return table;
}

}  // namespace

// For example, ("300", 255, "address") is refused with "address 300 is above 255"; text
// parse_text_number cannot read is refused as not a number.
uint64_t control_number(const std::string& text, uint64_t max, const char* what) {
    const auto value = parse_text_number(text);
    if (!value) throw Refusal(std::string(what) + " '" + text + "' is not a number");
    if (*value > max) {
        throw Refusal(std::string(what) + " " + text + " is above " + std::to_string(max));
    }
    return *value;
}

// The match is exact; any third word is refused.
bool control_choice(const std::string& word, const char* yes, const char* no) {
    if (word == yes) return true;
    if (word == no) return false;
    throw Refusal("'" + word + "' is neither '" + yes + "' nor '" + no + "'");
}

Board& control_board(Emulator& emulator, const std::string& name) {
    Board* b = emulator.find_board(name);
    if (!b) throw Refusal("no board '" + name + "' (give an index from 0 or a serial)");
    return *b;
}

ControlAnswer run_control(Emulator& emulator, const std::string& command) {
    std::istringstream in(command);
    Words words;
    for (std::string word; in >> word;) words.push_back(word);
    // A command that is empty or only whitespace yields no words.
    if (words.empty()) return {false, "empty command (try 'help')"};
    const auto it = commands().find(words[0]);
    if (it == commands().end()) return {false, "unknown command '" + words[0] + "' (try 'help')"};
    const Command& c = it->second;
    const Words args(words.begin() + 1, words.end());
    // A wrong argument count is answered with the usage line and the handler is never called.
    if (args.size() < c.min_args || args.size() > c.max_args) {
        return {false, "usage: " + words[0] + (c.usage[0] ? " " : "") + c.usage};
    }
    // Only Refusal and FpgaUnconfigured become failed answers; any other exception leaves
    // run_control.
    try {
        return {true, c.run(emulator, args)};
    } catch (const Refusal& refusal) {
        return {false, refusal.what()};
    } catch (const FpgaUnconfigured& unconfigured) {
        return {false, unconfigured.what()};
    }
}

}  // namespace ksim
