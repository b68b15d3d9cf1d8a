#pragma once
// The one connection of a WebSocket transport, behind an interface free of
// Boost: websocket_connection.cpp implements it over Beast and is the only
// unit that compiles Beast's and Asio's templates.
//
// Every connection of the process runs on one I/O thread, started with the
// first: Asio's loop is not the runtime's, so the transport's waits await
// channels that the I/O thread fills instead. Its reader hands every text
// message to `on_text`; when the connection is over (the server's close
// frame, which is answered, the end of the stream, a read error, drop, or the
// connection's destruction) the socket is closed, `on_end` runs once and
// every later send fails at once.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/channel.hpp"

namespace zuv_qlx::transport::websocket {

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// Where an operation's outcome comes: "" once it is done, else the stream's
// error text.
using Outcome = zuv::platform::OneshotReceiver<std::string>;

class Connection {
 public:
  // Ends the connection.
  virtual ~Connection() = default;
  // Queues the message; the outcome comes once it is flushed.
  virtual Outcome send(std::string text) = 0;
  // Starts the closing handshake once the messages queued before it are
  // flushed, without waiting for the handshake; the outcome comes then (an
  // error when the connection is already over).
  virtual Outcome send_close() = 0;
  // Ends the connection at once (a peer that takes nothing in is as good as gone).
  virtual void drop() = 0;
};

struct ConnectionEvents {
  // On the I/O thread, one message at a time.
  std::function<void(std::string_view text)> on_text;
  std::function<void()> on_end;
};

// Resolves, connects, verifies the TLS peer (wss: the system store, which
// honours SSL_CERT_FILE and SSL_CERT_DIR, and the host name or address) and
// upgrades, then starts the reader. The await throws zuv::Error with the
// failing step's error text.
zuv::platform::Async<std::unique_ptr<Connection>> open_connection(Endpoint endpoint, ConnectionEvents events);

}  // namespace zuv_qlx::transport::websocket
