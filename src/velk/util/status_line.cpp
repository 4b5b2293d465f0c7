#include "velk/util/status_line.h"

#include <cstdio>
#include <mutex>

namespace velk::status_line {

namespace {

// The acquisition's threads log while its decoder reports progress.
std::mutex guard;
bool can_draw = false;
std::string shown;

void draw(const std::string& text) {
    // "\r" and clearing to the end of the line redraw it in place.
    std::fputs(("\r" + text + "\033[K").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool available() {
    const std::lock_guard lock(guard);
    return can_draw;
}

void set_available(bool on) {
    const std::lock_guard lock(guard);
    can_draw = on;
}

void show(const std::string& text) {
    const std::lock_guard lock(guard);
    if (!can_draw) return;
    shown = text;
    draw(shown);
}

void end() {
    const std::lock_guard lock(guard);
    if (shown.empty()) return;
    std::fputs("\n", stdout);
    std::fflush(stdout);
    shown.clear();
}

void erase_for_log() {
    guard.lock();
    if (shown.empty()) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
}

void restore_after_log() {
    if (!shown.empty()) draw(shown);
    guard.unlock();
}

}  // namespace velk::status_line
