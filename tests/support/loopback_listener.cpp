/*
 * Accepts connections on one thread and runs the caller's function for each on another. The mutex
 * guards stopping_ and fds_, the open connections that stop() must shut down. stop() shuts the
 * sockets down to wake blocked threads, then joins the acceptor before the connection threads,
 * because the acceptor may still be adding to threads_.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace zuv::testing {

LoopbackListener::LoopbackListener(Serve serve, int backlog) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address asks for port 0, so bind picks a free port and getsockname writes it back into
  // `a`.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, backlog) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

bool LoopbackListener::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void LoopbackListener::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void LoopbackListener::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taking the lock before the check means a connection that arrives during stop() is either in
    // fds_ in time to be shut down or closed here.
    std::lock_guard lk(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      // Removing and closing the descriptor under one lock keeps stop() from shutting down a
      // number the kernel has since given to another socket.
      std::lock_guard done(mu_);
      std::erase(fds_, fd);
      ::close(fd);
    });
  }
}

}  // namespace zuv::testing
