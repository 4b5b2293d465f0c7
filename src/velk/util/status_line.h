// The one line at the bottom of a terminal that rewrites itself (a progress line). It lives on
// standard output, and only while that is a terminal carrying the console log: the console log
// erases it before each of its lines and draws it again after, so the two never mix. Files and
// pipes never see it.
#pragma once

#include <string>

namespace velk::status_line {

// Whether a status line can be drawn; the logging set-up decides it once per command.
bool available();
void set_available(bool on);

// Draws text in place of the line shown before.
void show(const std::string& text);
// Leaves the line shown as it stands, ending it with a newline; the next show starts a new one.
void end();

// For the console log around each of its lines: erases the line, then draws it again.
void erase_for_log();
void restore_after_log();

}  // namespace velk::status_line
