#pragma once
// The accepting half of a loopback test server: listens on 127.0.0.1 with an
// ephemeral port and serves each connection on a thread of its own. Stopping
// (or destroying it) shuts every connection down and waits for its thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zuv::testing {

class LoopbackListener {
 public:
  // Runs once per connection; the socket is closed once it returns.
  using Serve = std::function<void(int fd)>;

  explicit LoopbackListener(Serve serve, int backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const;
  // Idempotent; the destructor calls it.
  void stop();

 private:
  void accept_loop();

  Serve serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zuv::testing
