/*
 * Carries JSON-RPC messages to an MCP server as HTTP POSTs to one endpoint and takes each reply
 * from that POST's own response, a JSON body or an event stream. Connecting also starts a detached
 * listener, which shares the client, the connected flag and the stop token and feeds a bounded
 * notification channel. A session id from a successful request's response is kept under a mutex
 * and sent with later POSTs and with the DELETE at close.
 */
#include "mcp/transport/streamable_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "mcp/transport/listener.hpp"
#include "mcp/url.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/sse.hpp"

namespace zuv::mcp::transport::streamable_http {

namespace http = platform::http;
namespace log = platform::log;

namespace {

constexpr const char* kLogTarget = "zuv::mcp::transport::streamable_http";
constexpr std::size_t kNotificationCapacity = 256;

// A byte such as 0xC3 fails whether char is signed (negative) or not (above 0x7E). An empty value
// passes.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// A response counts only with an id and a result or error; for other data request() goes on to the
// next event.
std::optional<JsonRpcResponse> reply_in(const std::string& data) {
  if (data.empty()) return std::nullopt;
  try {
    auto r = read_response(data);
    if (r.id && (r.result || r.error)) return r;
  } catch (const std::exception&) {
    // Anything else on the stream is no response to a request.
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<StreamableHttpTransport> StreamableHttpTransport::connect_with_timeout(
    const std::string& url, const std::map<std::string, std::string>& headers, std::uint64_t timeout_secs) {
  auto t = std::shared_ptr<StreamableHttpTransport>(new StreamableHttpTransport());
  // Trailing slashes go, so a path "/mcp//" is posted to as "/mcp".
  t->endpoint_ = url;
  while (!t->endpoint_.empty() && t->endpoint_.back() == '/') t->endpoint_.pop_back();
  // For error texts only; requests go to endpoint_.
  t->shown_endpoint_ = url::without_userinfo(t->endpoint_);
  t->client_ = std::make_shared<http::Client>(build_client(headers, timeout_secs));
  auto [tx, rx] = platform::channel<McpNotification>(kNotificationCapacity);
  t->notifications_.fill(std::move(rx));
  // The thread gets its own copies and never `t`: a reference to the transport would put off the
  // destructor, which is what stops the listener when close() was not called.
  platform::spawn_detached([endpoint = t->endpoint_, client = t->client_, tx = std::move(tx),
                            connected = t->connected_, stop = t->listener_stop_]() mutable {
    run_notification_listener(ListenerKind::Streamable, std::move(endpoint), std::move(client), std::move(tx),
                              std::move(connected), std::move(stop));
  });
  return t;
}

StreamableHttpTransport::~StreamableHttpTransport() {
  connected_->store(false);
  listener_stop_.cancel();
}

http::Headers StreamableHttpTransport::request_headers() const {
  http::Headers h{{"Accept", "application/json, text/event-stream"}};
  std::lock_guard lock(session_mu_);
  // The client's own header rule is applied on top of the check at capture; an id that fails it is
  // left out and the request still goes.
  if (session_id_ && http::valid_header_value(*session_id_)) h.emplace_back("Mcp-Session-Id", *session_id_);
  return h;
}

void StreamableHttpTransport::capture_session_id(const http::Headers& headers) {
  auto id = http::find_header(headers, "Mcp-Session-Id");
  // A response without a usable id leaves the earlier one in place.
  if (!id || !visible_ascii(*id)) return;
  std::lock_guard lock(session_mu_);
  session_id_ = std::move(*id);
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

JsonRpcResponse StreamableHttpTransport::request(JsonRpcRequest request) {
  if (!connected_->load()) throw Error("Transport not connected");
  http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = request_headers();
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = write_request(request);
  std::optional<http::StreamingResponse> resp;
  try {
    resp.emplace(client_->send_streaming(req));
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Streamable HTTP POST to {} failed", shown_endpoint_), e);
  }
  if (!ok_status(resp->status())) {
    std::string body;
    try {
      body = resp->read_text();
    } catch (const std::exception&) {
      // An unreadable body leaves the status alone to report.
    }
    throw Error(fmt::format("MCP server returned HTTP {}: {}", http::status_display(resp->status()), body));
  }
  capture_session_id(resp->headers());
  std::string type = resp->header("Content-Type").value_or("");
  if (!visible_ascii(type)) type.clear();
  // A substring test, so "text/event-stream; charset=utf-8" counts too. A missing type is empty
  // here and the body is read as JSON.
  if (type.find("text/event-stream") == std::string::npos) {
    try {
      return read_response(resp->read_all());
    } catch (const std::exception& e) {
      throw Error::wrap("Failed to parse JSON-RPC response", e);
    }
  }
  platform::SseFramer framer;
  try {
    while (auto chunk = resp->next_chunk()) {
      framer.append(*chunk);
      // Chunks need not end where events do: one chunk holding a notification and then the reply
      // gives two events, the first skipped and the second returned.
      while (auto ev = framer.next_event())
        if (auto r = reply_in(ev->data)) return std::move(*r);  // the rest of the stream is not read
    }
  } catch (const std::exception& e) {
    throw Error::wrap("SSE stream error", e);
  }
  throw Error("SSE stream ended without a JSON-RPC response");
}

void StreamableHttpTransport::notify(JsonRpcNotification notification) {
  if (!connected_->load()) throw Error("Transport not connected");
  http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = request_headers();
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = write_notification(notification);
  http::Response resp;
  try {
    resp = client_->send(req);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Streamable HTTP notification to {} failed", shown_endpoint_), e);
  }
  // A refused notification is only logged, while a failed send throws.
  if (!ok_status(resp.status))
    log::warn(kLogTarget, "Streamable HTTP notification returned non-success status",
              {{"status", http::status_display(resp.status)}});
}

platform::Receiver<McpNotification> StreamableHttpTransport::notifications() { return notifications_.take(); }

void StreamableHttpTransport::close() {
  // Lowered before the DELETE, so calls that start meanwhile throw instead of posting.
  connected_->exchange(false);
  if (auto id = session_id(); id && http::valid_header_value(*id)) {
    http::Request req;
    req.method = "DELETE";
    req.url = endpoint_;
    req.headers = {{"Mcp-Session-Id", *id}};
    try {
      (void)client_->send(req);  // the outcome is of no interest
    } catch (const std::exception&) {
      // Closing is a courtesy; a server that is gone has nothing to close.
    }
  }
  // Reached even when the DELETE throws, since that is swallowed above.
  listener_stop_.cancel();
}

}  // namespace zuv::mcp::transport::streamable_http
