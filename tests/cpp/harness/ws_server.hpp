#pragma once
// A loopback WebSocket server for the harness tests, plain or over TLS. It
// records the upgrade request and every text message it receives, and
// answers each text message with what the handler returns: text or binary
// messages, a close, or nothing (silence).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"
#include "support/test_certs.hpp"

namespace zuv::testing {

struct WsAction {
  enum Kind { Text, Binary, Close } kind = Text;
  std::string data;
  static WsAction text(std::string s) { return {Text, std::move(s)}; }
  static WsAction binary(std::string s) { return {Binary, std::move(s)}; }
  static WsAction close() { return {Close, {}}; }
};

struct WsTls {
  std::string cert_file;
  std::string key_file;
};

class WsServer {
 public:
  using Handler = std::function<std::vector<WsAction>(const std::string& text)>;

  explicit WsServer(Handler handler, std::optional<WsTls> tls = std::nullopt);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  // "ws://127.0.0.1:PORT" or "wss://..."
  std::string url(const std::string& host = "127.0.0.1") const;

  std::vector<std::string> messages() const;
  bool wait_for_messages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Request targets of the upgrade requests, in order.
  std::vector<std::string> targets() const;
  // Close frames received from the client.
  std::size_t closes_received() const;
  bool wait_for_closes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections whose client went away.
  std::size_t disconnects() const;
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Conn;
  void serve(int fd);
  template <class P>
  bool wait_until(std::chrono::milliseconds timeout, P pred) const;

  Handler handler_;
  std::optional<WsTls> tls_;
  void* ssl_ctx_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_, targets_;
  std::size_t closes_ = 0, disconnects_ = 0;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace zuv::testing
