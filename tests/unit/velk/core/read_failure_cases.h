// Failures a request can meet on its first attempt, for the tests of the retrying callers:
// only the channel's own read failure is worth sending the request again, whatever its text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velk/usb/ftdi_channel.h"

struct ReadFailureCase {
    const char* name;
    std::function<void()> fail;
    bool retried;
    std::string error;  // what reaches the caller; "" when the retry brings the reply
};

inline const std::vector<ReadFailureCase>& read_failure_cases() {
    static const std::vector<ReadFailureCase> cases = {
        {"the channel's read failure", [] { throw ReadRetriesExceeded(); }, true, ""},
        {"its text in a plain string", [] { throw std::string("Exceeded read retries to ftdi"); },
         false, "Exceeded read retries to ftdi"},
        {"another failure", [] { throw std::string("Receive buffer should be empty"); }, false,
         "Receive buffer should be empty"},
    };
    return cases;
}
