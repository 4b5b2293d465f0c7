// The daemon's listening socket: accepts clients and serves each on its own thread until
// stop(), which wakes every waiting thread, joins them all and removes the socket file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "board/emulator.h"

namespace ksim {

class Server {
  public:
    Server(Emulator& emulator, std::string socket_path);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds (mode 0600) and starts accepting. Refuses a path that exists and is not a socket,
    // or a socket another daemon still listens on; a stale socket file is replaced. Throws
    // std::runtime_error.
    void start();
    // Idempotent; safe to call whether or not start() succeeded.
    void stop();

  private:
    struct Client {
        int fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void remove_stale_socket() const;
    void accept_loop();
    // Joins the clients that have finished (all of them when `all`) and closes their sockets.
    void reap(bool all);

    Emulator& emulator_;
    const std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    dev_t socket_device_ = 0;
    ino_t socket_inode_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex clients_mutex_;
    std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace ksim
