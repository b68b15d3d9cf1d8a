#pragma once
// An HTTPS front for a plain loopback server: listens on 127.0.0.1, ends TLS
// with a test certificate and relays the bytes of each connection, both
// ways, to the server behind it. A client that refuses the certificate
// never reaches that server.
//
//   zuv::testing::HttpServer server;
//   zuv::testing::TlsFront front(server.port(), certs.cert_file, certs.key_file);
//   ... point the client at front.url() ...
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/loopback_listener.hpp"

namespace zuv::testing {

class TlsFront {
 public:
  TlsFront(std::uint16_t backend_port, const std::string& cert_file, const std::string& key_file);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  // "https://127.0.0.1:PORT" or with the given host name.
  std::string url(const std::string& host = "127.0.0.1") const;
  // Waits until at least `n` handshakes failed (the client refused the
  // certificate, as a rule); false at the time-out.
  bool wait_for_failed_handshakes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void relay(int fd);

  std::uint16_t backend_port_;
  void* ctx_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t failed_ = 0;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace zuv::testing
