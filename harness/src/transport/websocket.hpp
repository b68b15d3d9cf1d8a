#pragma once
// A harness reached over one WebSocket connection (ws, or wss verified
// against the system store, which honours SSL_CERT_FILE and SSL_CERT_DIR).
// Each message is one text message; responses are routed to the waiting
// request by id. Every connection of the process runs on one I/O thread
// (Beast drives its sockets on Asio's loop, not the runtime's); requests and
// sends await what that thread hands them and hold no thread while they wait. Dropping the transport closes the
// connection. Once the connection is over (the harness's close frame, which
// is answered, the end of the stream, a read error) requests still waiting
// fail at once with ConnectionClosed and later sends with "Failed to send:
// {}"; no send waits longer than the response limit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "harness/src/transport/transport.hpp"

namespace zuv_qlx::transport::websocket {

class Connection;

// The address connect() opens: the credential percent-encoded as "api_key="
// or "token=", after "?" or, when the URL has a query already, after "&".
std::string address_with_credential(const std::string& url, const std::optional<AuthConfig>& auth);

class WebSocketTransport final : public TransportLayer {
 public:
  // The await throws QlxError::transport "WebSocket connection failed: {}",
  // also for a URL that holds white space or control characters.
  static zuv::platform::Async<std::unique_ptr<WebSocketTransport>> connect(
      std::string url, std::optional<AuthConfig> auth, std::chrono::milliseconds response_timeout = kResponseTimeout);
  ~WebSocketTransport() override;

  // The await throws QlxError: Transport "Failed to send: {}", Timeout, ConnectionClosed.
  zuv::platform::Async<QlxResponse> send_request(QlxRequest request) override;
  zuv::platform::Async<void> send_notification(QlxNotification notification) override;
  // Sends a close message without code or reason once the messages before it
  // are out. The await throws "Failed to close: {}".
  zuv::platform::Async<void> close() override;

  std::size_t pending_count() const { return pending_->size(); }

 private:
  WebSocketTransport() = default;
  std::string scrub(std::string text) const;
  // Sends one message, waiting for it to be flushed at most the response
  // limit; one still unsent then ends the connection. Throws "Failed to send: {}".
  zuv::platform::Async<void> send_text(std::string text);

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<PendingRequests> pending_;
  std::vector<std::string> secrets_;
  std::chrono::milliseconds timeout_{kResponseTimeout};
};

}  // namespace zuv_qlx::transport::websocket
