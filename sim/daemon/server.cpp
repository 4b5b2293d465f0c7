/*
 * Runs the daemon's Unix socket. start binds and listens, then an acceptor thread polls the
 * listening socket and a wake pipe and gives each accepted client its own thread running a
 * Connection. Finished client threads are joined lazily on the next accept. stop sets stopping_
 * (which each Connection also sees) and writes to the pipe to end the poll. It then joins the
 * acceptor and shuts down and joins every client. Finally it closes the descriptors and unlinks
 * the socket file only if it is still the one bound here.
 */
#include "daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "daemon/connection.h"
#include "daemon/socket_io.h"

namespace ksim {

namespace {

constexpr int kListenBacklog = 16;

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

Server::Server(Emulator& emulator, std::string socket_path)
    : emulator_(emulator), path_(std::move(socket_path)) {}

Server::~Server() { stop(); }

// A socket file that accepts a connection belongs to a live daemon and is refused; one that
// refuses is stale and is removed. lstat means a symlink at the path counts as not a socket.
void Server::remove_stale_socket() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw system_error("cannot inspect " + path_);
    }
    if (!S_ISSOCK(st.st_mode)) {
        throw std::runtime_error(path_ + " exists and is not a socket; refusing to replace it");
    }
    try {
        const int fd = connect_unix(path_);
        ::close(fd);
    } catch (const std::runtime_error&) {
        if (::unlink(path_.c_str()) != 0) throw system_error("cannot remove stale socket " + path_);
        return;
    }
    throw std::runtime_error("another process is listening on " + path_);
}

void Server::start() {
    const sockaddr_un address = unix_address(path_);
    remove_stale_socket();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw system_error("cannot create a socket");
    // Only the daemon's user may talk to the boards: the file is created 0600.
    const mode_t old_mask = ::umask(0177);
    const int bound =
        ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0) throw system_error("cannot bind " + path_);
    struct stat st {};
    // Device and inode are kept so that stop() removes only this file, not one another process
    // later puts at the same path.
    if (::stat(path_.c_str(), &st) != 0) throw system_error("cannot inspect " + path_);
    socket_device_ = st.st_dev;
    socket_inode_ = st.st_ino;
    if (::listen(listen_fd_, kListenBacklog) != 0) throw system_error("cannot listen on " + path_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw system_error("cannot create a pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
}

void Server::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any activity on the wake pipe ends the loop, even if a client is also waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The client gave up already, or descriptors ran out for now: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Finished clients are joined before the lock below is taken, since reap takes the same
        // mutex.
        reap(false);
        std::lock_guard guard(clients_mutex_);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        Client* c = client.get();
        // The thread keeps the raw Client pointer; the list owns the object until reap has joined
        // the thread.
        c->thread = std::thread([this, c] {
            Connection(c->fd, emulator_, stopping_).run();
            // The client sees the end now; the descriptor is closed when the thread is reaped.
            ::shutdown(c->fd, SHUT_RDWR);
            c->done = true;
        });
        clients_.push_back(std::move(client));
    }
}

void Server::reap(bool all) {
    std::list<std::unique_ptr<Client>> finished;
    {
        std::lock_guard guard(clients_mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (all || (*it)->done) {
                if (all) ::shutdown((*it)->fd, SHUT_RDWR);  // wakes a thread blocked on recv
                finished.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joins run after the lock is released, so the list is never held while waiting on a client
    // thread.
    for (auto& client : finished) {
        client->thread.join();
        ::close(client->fd);
    }
}

void Server::stop() {
    // exchange makes every call after the first return at once, so the destructor's stop after an
    // explicit stop does nothing.
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    struct stat st {};
    if (socket_inode_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_device_ &&
        st.st_ino == socket_inode_) {
        ::unlink(path_.c_str());
    }
}

}  // namespace ksim
