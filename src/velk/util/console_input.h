// The prompts that wait for the user at the bench ("Press [ENTER] ..."). A closed standard input
// (a script, a pipe that ended) answers at once, as ENTER would, so a run never waits for input
// that cannot come; a stop request (Ctrl+C) ends the wait too.
#pragma once

#include <functional>
#include <string>

namespace velk {

enum class EnterWait { pressed, end_of_input, stopped };

// Reads one character from the standard input; `stop_request` is asked every 100 ms while
// nothing comes, and a non-empty answer ends the wait.
EnterWait wait_for_enter(const std::function<std::string()>& stop_request);

}  // namespace velk
