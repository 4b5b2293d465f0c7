// The client end of the kstx-sim socket: whole requests out, replies in, every wait bounded by
// a deadline. A reply that misses its deadline stays half-received and a later receive goes
// on with it, so replies keep in step with requests however late they come.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "velk/usb/d2xx.h"
#include "velk/usb/wire/sim_wire.h"

class SimSocket {
  public:
    using Clock = std::chrono::steady_clock;
    // No deadline: wait for ever.
    using Deadline = std::optional<Clock::time_point>;

    struct Reply {
        simwire::ReplyHeader header{};
        std::vector<BYTE> payload;
    };

    enum class Result { done, late, failed };

    SimSocket() = default;
    ~SimSocket();
    SimSocket(const SimSocket&) = delete;
    SimSocket& operator=(const SimSocket&) = delete;

    // 0 when connected, the errno of the failure otherwise.
    int connect(const std::string& path);
    void close();

    // A request half sent cannot be taken back: missing the deadline fails like a broken link.
    Result send(const simwire::RequestHeader& request, const BYTE* payload, uint32_t payload_len,
                Deadline deadline);
    // The next reply, or late with what came of it kept for the next call.
    Result receive(Reply& reply, Deadline deadline);

    // Why the last send or receive failed.
    const std::string& failure() const { return reason; }

  private:
    // Waits until the socket is ready for `events`; false when the deadline passed first.
    bool ready(short events, Deadline deadline);
    Result fail(const std::string& why);

    int fd = -1;
    Reply incoming;
    size_t header_got = 0;
    size_t payload_got = 0;
    std::string reason;
};
