// The WebSocket transport: the address with its credential, the routing of
// responses to waiting requests, and the error texts. The connection itself
// (Beast) is in websocket_connection.cpp.
#include "harness/src/transport/websocket.hpp"

#include <stdexcept>
#include <variant>

#include "harness/src/error.hpp"
#include "harness/src/transport/websocket_connection.hpp"
#include "platform/await.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace zuv_qlx::transport::websocket {

namespace {

// Parses ws[s]://[user@]host[:port][/path][?query]; throws std::runtime_error.
Endpoint parse_url(const std::string& url) {
  Endpoint e;
  std::string_view rest = url;
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) throw std::runtime_error("URL has no scheme");
  std::string scheme = zuv::platform::ascii_lower(rest.substr(0, scheme_end));
  if (scheme == "wss") e.tls = true;
  else if (scheme != "ws") throw std::runtime_error("URL scheme is not ws or wss");
  rest.remove_prefix(scheme_end + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // Whatever stands before the last '@' is dropped and reaches no field of the Endpoint.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed address holds colons itself, so it is cut at its bracket before the last-colon
  // rule below could take part of it for a port.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::runtime_error("invalid IPv6 address in URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::runtime_error("invalid port in URL");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // A non-empty host also means a non-empty authority, which the front() call below relies on.
  if (host.empty()) throw std::runtime_error("URL has no host");
  for (char c : port)
    if (c < '0' || c > '9') throw std::runtime_error("invalid port in URL");
  e.host = std::string(host);
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  std::string shown = authority.front() == '[' ? "[" + e.host + "]" : e.host;
  e.host_header = port.empty() ? shown : shown + ":" + std::string(port);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  e.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return e;
}

}  // namespace

std::string address_with_credential(const std::string& url, const std::optional<AuthConfig>& auth) {
  if (!auth) return url;
  std::string param = std::holds_alternative<ApiKey>(auth->method) ? "api_key=" : "token=";
  param += percent_encode(secret_of(*auth));
  std::size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + param + fragment;
}

zuv::platform::Async<std::unique_ptr<WebSocketTransport>> WebSocketTransport::connect(
    std::string url, std::optional<AuthConfig> auth, std::chrono::milliseconds response_timeout) {
  std::unique_ptr<WebSocketTransport> t(new WebSocketTransport());
  // Stored before anything can fail, because the catch below scrubs the error text with it.
  if (auth) t->secrets_.push_back(secret_of(*auth));
  t->pending_ = std::make_shared<PendingRequests>();
  t->timeout_ = response_timeout;
  try {
    // A CR, LF, NUL or space would end or split the upgrade's request line.
    if (!zuv::platform::valid_url_text(url)) throw std::runtime_error(std::string(zuv::platform::kInvalidUrlText));
    Endpoint endpoint = parse_url(address_with_credential(url, auth));
    ConnectionEvents events;
    // The handlers share the table rather than point at the transport: the I/O thread may still
    // run them after the transport is gone, or before conn_ is set.
    events.on_text = [pending = t->pending_](std::string_view text) {
      try {
        // An exception leaving this handler would skip the reader's next read, and no later
        // message would be seen. A response nobody waits for any more, such as one after a
        // timeout, is dropped.
        pending->deliver(protocol::parse_response(text));
      } catch (const std::exception&) {
        // A message that is no response answers no waiting request.
      }
    };
    // Once the connection is over nothing can answer: waiting requests fail at once.
    events.on_end = [pending = t->pending_] { pending->fail_all(); };
    t->conn_ = co_await open_connection(std::move(endpoint), std::move(events));
  } catch (const std::exception& e) {
    throw QlxError::transport(t->scrub("WebSocket connection failed: " + std::string(e.what())));
  }
  co_return t;
}

// Defined here because destroying conn_ needs the complete Connection type, which the header only
// declares.
WebSocketTransport::~WebSocketTransport() = default;

std::string WebSocketTransport::scrub(std::string text) const { return redact(std::move(text), secrets_); }

zuv::platform::Async<void> WebSocketTransport::send_text(std::string text) {
  Outcome flushed = conn_->send(std::move(text));
  // The limit runs from queueing, so time spent behind earlier messages counts too.
  auto r = co_await zuv::platform::recv_async(flushed, zuv::platform::deadline_after(timeout_));
  std::string error;
  if (r.status == zuv::platform::RecvStatus::Timeout) {
    // A peer that takes nothing in is as good as gone.
    conn_->drop();
    error = "the message was not sent within " + std::to_string(timeout_.count()) + "ms";
  } else if (!r) {
    error = "the connection is over";
  } else {
    error = std::move(*r.value);
  }
  if (!error.empty()) throw QlxError::transport(scrub("Failed to send: " + error));
}

zuv::platform::Async<QlxResponse> WebSocketTransport::send_request(QlxRequest request) {
  // Registered before sending, as the response can arrive on the I/O thread before send_text
  // resumes.
  auto ticket = pending_->add(request.id);
  try {
    co_await send_text(protocol::to_json_text(request));
  } catch (...) {
    // wait(), which would clear a timed-out entry, is never reached on this path, so the entry is
    // removed here.
    pending_->remove(ticket);
    throw;
  }
  // The limit starts anew once the message is flushed: with 10000 ms, a request can take nearly 20
  // seconds to fail.
  co_return co_await pending_->wait(std::move(ticket), timeout_);
}

zuv::platform::Async<void> WebSocketTransport::send_notification(QlxNotification notification) {
  // Nothing is registered in the table, so this is done as soon as the message is flushed.
  co_await send_text(protocol::to_json_text(notification));
}

zuv::platform::Async<void> WebSocketTransport::close() {
  Outcome started = conn_->send_close();
  // Waits without a deadline: the outcome comes when the jobs queued ahead are done or the
  // connection ends.
  auto r = co_await zuv::platform::recv_async(started);
  const std::string error = r ? std::move(*r.value) : "the connection is over";
  if (!error.empty()) throw QlxError::transport(scrub("Failed to close: " + error));
}

}  // namespace zuv_qlx::transport::websocket
