// The std::string message an action throws, or "" when it returns normally.
#pragma once

#include <functional>
#include <string>

inline std::string thrown_by(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::string& message) {
        return message;
    }
    return "";
}
