#pragma once
// The one connection of a WebSocket transport, behind an interface free of
// Boost: websocket_connection.cpp implements it over Beast and is the only
// unit that compiles Beast's and Asio's templates.
//
// The connection runs on an I/O thread of its own. Its reader hands every
// text message to `on_text`; when the connection is over (the server's close
// frame, which is answered, the end of the stream, a read error, a write
// that did not finish in its time, or shut_down) the socket is closed,
// `on_end` runs once and every later send fails at once.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zuv_qlx::transport::websocket {

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Blocks until the message is flushed, at most `limit`; a write still
  // unfinished then ends the connection. Throws std::runtime_error with the
  // stream's error text.
  virtual void send(std::string text, std::chrono::milliseconds limit) = 0;
  // Starts the closing handshake without waiting for it. Throws
  // std::runtime_error when the connection is already over.
  virtual void send_close() = 0;
  // Ends the connection; its I/O thread then finishes.
  virtual void shut_down() = 0;
};

struct ConnectionEvents {
  // On the I/O thread, one message at a time.
  std::function<void(std::string_view text)> on_text;
  std::function<void()> on_end;
};

// Resolves, connects, verifies the TLS peer (wss: the system store, which
// honours SSL_CERT_FILE and SSL_CERT_DIR, and the host name or address) and
// upgrades, then starts the reader. Throws std::runtime_error with the
// failing step's error text.
std::shared_ptr<Connection> open_connection(Endpoint endpoint, ConnectionEvents events);

}  // namespace zuv_qlx::transport::websocket
