// The control commands of kstx-sim (`kstx-sim ctl`, the kControl request): one command per line
// of the input, run in order on a daemon's emulator of two boards. Whatever a command says, it
// is answered: done, or refused with a message; a refused command changes no board; an answer
// is lines without a trailing line break. `flash <board> dump <file>` writes a file the client
// names and is left out.
#include <sstream>
#include <string>
#include <vector>

#include "board/emulator.h"
#include "daemon/control.h"
#include "fuzz_input.h"
#include "sim_state.h"

namespace {

std::string state(ksim::Emulator& emulator) {
    std::string text;
    for (const auto& board : emulator.boards()) text += fuzz::board_state(*board) + "\n";
    return text;
}

bool writes_a_file(const std::string& command) {
    std::istringstream in(command);
    std::string first;
    in >> first;
    if (first != "flash") return false;
    for (std::string word; in >> word;)
        if (word == "dump") return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ksim::BoardProfile profile = *ksim::builtin_profile("default");
    // The smallest flash that holds the firmware image: a board is built for every input.
    profile.flash = "EPCS1";
    ksim::Emulator emulator({profile, profile}, 1);
    std::istringstream lines{std::string(fuzz::text_of(data, size))};
    for (std::string command; std::getline(lines, command);) {
        if (writes_a_file(command)) continue;
        const std::string before = state(emulator);
        const ksim::ControlAnswer answer = ksim::run_control(emulator, command);
        fuzz::check(answer.text.empty() || answer.text.back() != '\n',
                    "an answer ends with a line break: " + command);
        if (answer.ok) continue;
        fuzz::check(!answer.text.empty(), "a refusal without a message: " + command);
        fuzz::check(state(emulator) == before,
                    "a refused command changed a board: " + command + " -> " + answer.text);
    }
    return 0;
}
