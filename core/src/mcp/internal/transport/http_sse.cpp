/*
 * Carries MCP messages over HTTP: outgoing ones are POSTed to /message, while a listener on /sse
 * feeds the notification channel. Connecting sets up the URLs and the client, probes /health, then
 * starts the listener. Requests, notifications and answers to the server share post() but treat
 * its failures differently: request() throws, notify() tolerates a bad status, and send_answer()
 * only logs. The connected_ flag and the stop signal are shared with the listener, and both
 * close() and the destructor use them to end it.
 */
#include "mcp/internal/transport/http_sse.hpp"

#include <fmt/format.h>

#include "llm/http_client.hpp"
#include "mcp/internal/transport/listener.hpp"
#include "mcp/internal/url.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace zuv::mcp::transport::http_sse {

namespace http = platform::http;
namespace log = platform::log;

namespace {
constexpr const char* kHttpSseLog = "zuv::mcp::transport::http_sse";
}  // namespace

platform::Async<std::shared_ptr<HttpSseTransport>> HttpSseTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
  auto t = std::shared_ptr<HttpSseTransport>(new HttpSseTransport());
  // The three paths go after the base URL's path, ahead of its query.
  const std::string base = url::trim_trailing_slashes(url);
  t->message_url_ = llm::join_url(base, "/message");
  t->shown_message_url_ = http::redact_url(t->message_url_);
  t->client_ = std::make_shared<http::Client>(build_client(headers, timeout_secs, {{"Content-Type", "application/json"}}));

  // The probe decides nothing: an error status is ignored and an exception is only logged. It is
  // awaited, though, so the listener starts only after it ends.
  http::Request probe;
  probe.url = llm::join_url(base, "/health");
  try {
    (void)co_await t->client_->send(probe);  // any answer will do
  } catch (const std::exception&) {
    log::debug(kHttpSseLog, "MCP server health check failed (non-fatal, will attempt SSE connection)",
               {{"url", http::redact_url(base)}});
  }

  // Started last because the listener uses the client, and its answers go out through
  // message_url_, both set above.
  start_notification_listener(ListenerKind::Sse, llm::join_url(base, "/sse"), t->client_, t->notifications_,
                              t->connected_, t->listener_stop_, answer_while_alive(t, &HttpSseTransport::send_answer));
  co_return t;
}

// A destructor cannot await close(), so it repeats the same two steps; a transport dropped without
// close() still signals its listener to stop.
HttpSseTransport::~HttpSseTransport() {
  connected_->store(false);
  listener_stop_.cancel();
}

platform::Async<http::Response> HttpSseTransport::post(std::string body, const char* failure) const {
  http::Request req;
  req.method = "POST";
  req.url = message_url_;
  req.body = std::move(body);
  try {
    co_return co_await client_->send(req);
  } catch (const http::BodyError&) {
    // Passed on unchanged because callers differ: request() reports an unreadable response, while
    // notify() does not need the body.
    throw;
  } catch (const std::exception& e) {
    throw failed_because(fmt::format("{} to {} failed", failure, shown_message_url_), e);
  }
}

platform::Async<JsonRpcResponse> HttpSseTransport::request(JsonRpcRequest request) {
  if (!connected_->load()) throw Error("Transport not connected");
  http::Response resp;
  try {
    resp = co_await post(write_request(request), "HTTP request");
  } catch (const http::BodyError& e) {
    throw failed_because("Failed to read the JSON-RPC response", e);
  }
  // The error kind is derived from the status, so callers can tell failures apart without reading
  // the text.
  if (!ok_status(resp.status))
    throw Error(http::status_error_kind(resp.status),
                fmt::format("MCP server returned HTTP {}: {}", http::status_display(resp.status), resp.text()));
  try {
    co_return read_response(resp.body);
  } catch (const std::exception& e) {
    throw Error::wrap("Failed to parse JSON-RPC response", e);
  }
}

platform::Async<void> HttpSseTransport::notify(JsonRpcNotification notification) {
  if (!connected_->load()) throw Error("Transport not connected");
  http::Response resp;
  try {
    resp = co_await post(write_notification(notification), "HTTP notification");
  } catch (const http::BodyError&) {
    co_return;  // the body is never read
  }
  // A notification has no JSON-RPC reply to carry an error, so a refusal is logged and the caller
  // goes on.
  if (!ok_status(resp.status))
    log::warn(kHttpSseLog, "MCP notification returned non-success status",
              {{"status", http::status_display(resp.status)}});
}

// Failures end here in a debug log, since the answer belongs to the server's request and no local
// caller waits for its outcome.
platform::Async<void> HttpSseTransport::send_answer(std::string body) {
  try {
    auto resp = co_await post(std::move(body), "HTTP answer");
    if (!ok_status(resp.status))
      log::debug(kHttpSseLog, "Answer to the MCP server's request refused",
                 {{"status", http::status_display(resp.status)}});
  } catch (const std::exception& e) {
    log::debug(kHttpSseLog, "Answer to the MCP server's request not sent", {{"error", std::string(e.what())}});
  }
}

platform::Receiver<McpNotification> HttpSseTransport::notifications() { return notifications_.take(); }

// Later request() and notify() calls throw once the flag is cleared. The stop signal goes to the
// listener, not to a POST already under way.
platform::Async<void> HttpSseTransport::close() {
  connected_->exchange(false);
  listener_stop_.cancel();
  co_return;
}

}  // namespace zuv::mcp::transport::http_sse
