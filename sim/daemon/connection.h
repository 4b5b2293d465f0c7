// One client of the daemon: reads wire requests, drives the emulated devices and answers. The
// handles a client opened belong to its connection and are closed when it ends. A malformed or
// truncated message ends this connection only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "board/emulator.h"
#include "sim_wire.h"

namespace ksim {

class Connection {
  public:
    Connection(int fd, Emulator& emulator, const std::atomic<bool>& stopping);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves requests until the client leaves, misbehaves or the daemon stops.
    void run();

  private:
    struct Reply {
        uint32_t status = kFtOk;
        uint32_t values[2] = {0, 0};
        std::vector<uint8_t> payload;
    };
    struct OpenDevice {
        FtInterface* interface;
        uint64_t session;
    };

    // False when the connection has to end.
    bool serve_one();
    Reply dispatch(const simwire::RequestHeader& request, const std::vector<uint8_t>& payload);
    Reply list_devices();
    bool holds(const FtInterface* interface) const;
    Reply open_device(uint32_t index);
    Reply on_device(const simwire::RequestHeader& request, const std::vector<uint8_t>& payload);
    bool send(const Reply& reply);
    // The client hung up (or the daemon stops): a waiting read can give up.
    bool abandoned() const;

    const int fd_;
    Emulator& emulator_;
    const std::atomic<bool>& stopping_;
    std::map<uint32_t, OpenDevice> handles_;
};

}  // namespace ksim
