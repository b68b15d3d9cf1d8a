/*
 * Turns each JSON-RPC request into a POST and finds its reply in a JSON body or an event stream,
 * while keeping track of the server's session. request() goes through exchange(); when that
 * reports a lost session, renew_session() replays the stored initialize body and the request is
 * sent once more. session_mu_ guards the session id, that body and the renewal token, and is not
 * held across a co_await. The connected flag is atomic because the listener coroutine reads it
 * too. An initialize request has to come first, or a renewal has nothing to repeat.
 */
#include "mcp/internal/transport/streamable_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "mcp/internal/transport/listener.hpp"
#include "mcp/internal/url.hpp"
#include "platform/await.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/sse.hpp"
#include "platform/text.hpp"

namespace zuv::mcp::transport::streamable_http {

namespace http = platform::http;
namespace log = platform::log;

namespace {

constexpr const char* kStreamableHttpLog = "zuv::mcp::transport::streamable_http";

bool visible_ascii(std::string_view v) {
  // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7E). Empty text passes.
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<JsonRpcResponse> reply_in(const std::string& data) {
  if (data.empty()) return std::nullopt;
  try {
    auto r = read_response(data);
    // Having an id is not enough: a ping from the server has one too, but neither result nor
    // error, so it is left for take_event.
    if (r.id && (r.result || r.error)) return r;
  } catch (const std::exception&) {
    // Anything else on the stream is no response to a request.
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<StreamableHttpTransport> StreamableHttpTransport::connect_with_timeout(
    const std::string& url, const std::map<std::string, std::string>& headers, std::uint64_t timeout_secs) {
  // The constructor is private, which std::make_shared could not call.
  auto t = std::shared_ptr<StreamableHttpTransport>(new StreamableHttpTransport());
  t->endpoint_ = url::trim_trailing_slashes(url);
  t->shown_endpoint_ = http::redact_url(t->endpoint_);
  t->client_ = std::make_shared<http::Client>(build_client(headers, timeout_secs));
  // Started last, since the listener uses the finished client and answer_while_alive needs the
  // shared_ptr to draw its weak one from.
  start_notification_listener(ListenerKind::Streamable, t->endpoint_, t->client_, t->notifications_, t->connected_,
                              t->listener_stop_, answer_while_alive(t, &StreamableHttpTransport::send_answer));
  return t;
}

StreamableHttpTransport::~StreamableHttpTransport() {
  // The flag is cleared before the cancel, so that a listener woken by it already finds the
  // transport disconnected.
  connected_->store(false);
  listener_stop_.cancel();
}

http::Headers StreamableHttpTransport::request_headers() const {
  http::Headers h{{"Accept", "application/json, text/event-stream"}};
  std::lock_guard lock(session_mu_);
  // An id that cannot be a header value is left out rather than failing the request; exchange()
  // then sees no session header and takes a 404 for an ordinary error.
  if (session_id_ && http::valid_header_value(*session_id_)) h.emplace_back("Mcp-Session-Id", *session_id_);
  return h;
}

void StreamableHttpTransport::capture_session_id(const http::Headers& headers) {
  auto id = http::find_header(headers, "Mcp-Session-Id");
  // A reply without the header, or with unprintable bytes in it, leaves the stored id as it was.
  if (!id || !visible_ascii(*id)) return;
  std::lock_guard lock(session_mu_);
  session_id_ = std::move(*id);
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

platform::Async<JsonRpcResponse> StreamableHttpTransport::request(JsonRpcRequest request) {
  if (!connected_->load()) throw Error("Transport not connected");
  const std::string body = write_request(request);
  if (request.method == "initialize") {
    // Stored before the POST and replaced by each later initialize, so a renewal repeats the
    // latest one.
    std::lock_guard lock(session_mu_);
    initialize_body_ = body;
  }
  // Read before the exchange so that renew_session can tell whether this session has been replaced
  // meanwhile. If two requests lose "s1" and the first has already renewed to "s2", the second
  // finds "s2" and just retries.
  const auto sent_with = session_id();
  if (auto response = co_await exchange(body, Lost::Renew)) co_return std::move(*response);
  // The server no longer knows the session (it restarted, say): one new
  // session, then the request once more.
  co_await renew_session(sent_with);
  // With Lost::Fail exchange() either returns a response or throws, so the result can be
  // dereferenced without a test.
  auto retried = co_await exchange(body, Lost::Fail);
  co_return std::move(*retried);
}

http::Request StreamableHttpTransport::post(std::string body) const {
  http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = request_headers();
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

platform::Async<std::optional<JsonRpcResponse>> StreamableHttpTransport::exchange(std::string body, Lost lost) {
  const http::Request req = post(std::move(body));
  // Taken from the request as it was built, because session_id_ may change through another request
  // while this one is under way.
  const bool had_session = http::find_header(req.headers, "Mcp-Session-Id").has_value();
  std::optional<http::AsyncStreamingResponse> resp;
  try {
    resp.emplace(co_await client_->send_streaming(req));
  } catch (const std::exception& e) {
    throw failed_because(fmt::format("Streamable HTTP POST to {} failed", shown_endpoint_), e);
  }
  if (!ok_status(resp->status())) {
    std::string text;
    try {
      const std::string raw = co_await resp->read_all();
      text = http::decode_text(raw, resp->header("Content-Type").value_or(""));
    } catch (const std::exception&) {
      // An unreadable body leaves the status alone to report.
    }
    // A 404, or a 400 that names the session, for a request that carried one.
    const bool session_gone =
        had_session && (resp->status() == 404 ||
                        (resp->status() == 400 && platform::ascii_lower(text).find("session") != std::string::npos));
    // This is the one place that returns nullopt; other failures throw. With Fail a lost session
    // also clears the flag, after which request() and notify() refuse at once.
    if (session_gone && lost == Lost::Renew) co_return std::nullopt;
    if (session_gone) connected_->store(false);
    throw Error(http::status_error_kind(resp->status()),
                fmt::format("MCP server returned HTTP {}: {}", http::status_display(resp->status()), text));
  }
  // Reached only with a 2xx status, so an error reply cannot change the stored session id.
  capture_session_id(resp->headers());
  std::string type = resp->header("Content-Type").value_or("");
  if (!visible_ascii(type)) type.clear();
  // Anything not marked as an event stream is parsed as JSON, a missing or unprintable type
  // included.
  if (type.find("text/event-stream") == std::string::npos) {
    std::string text;
    try {
      text = co_await resp->read_all();
    } catch (const std::exception& e) {
      throw failed_because("Failed to read the JSON-RPC response", e);
    }
    // Parsing is kept apart from reading so that the message tells a broken transfer from a
    // malformed body. An empty body fails here, as it has no "{".
    try {
      co_return read_response(text);
    } catch (const std::exception& e) {
      throw Error::wrap("Failed to parse JSON-RPC response", e);
    }
  }
  platform::SseFramer framer;
  // The callback holds a bare `this`, so the transport must stay alive until the exchange has
  // ended.
  const AnswerSender answer = [this](std::string body) { return send_answer(std::move(body)); };
  try {
    while (auto chunk = co_await resp->next_chunk()) {
      framer.append(*chunk);
      while (auto ev = framer.next_event()) {
        if (auto r = reply_in(ev->data)) co_return std::move(*r);  // the rest of the stream is not read
        // A ping, say, while the call is pending; notifications here are not delivered.
        (void)co_await take_event(ev->data, answer, nullptr);
      }
    }
  } catch (const std::exception& e) {
    throw failed_because("SSE stream error", e);
  }
  throw Error("SSE stream ended without a JSON-RPC response");
}

platform::Async<void> StreamableHttpTransport::renew_session(std::optional<std::string> lost) {
  std::optional<std::string> init;
  for (;;) {
    std::optional<platform::CancellationToken> running;
    {
      std::lock_guard lock(session_mu_);
      if (session_id_ != lost) co_return;  // a concurrent request has renewed it already
      if (renewal_) {
        running = *renewal_;
      } else {
        renewal_.emplace();
        // Without the old id the repeated initialize goes out with no session header, so the
        // server sees a fresh client.
        session_id_.reset();
        init = initialize_body_;
      }
    }
    if (!running) break;
    (void)co_await platform::cancelled_async(*running);
  }
  log::info(kStreamableHttpLog, "MCP server lost the session; starting a new one", {{"url", shown_endpoint_}});
  // A failure is kept and thrown only at the end, because renewal_ must be cleared and its token
  // cancelled first; otherwise a caller waiting on that token would never wake.
  std::exception_ptr failure;
  try {
    if (!init) throw Error("no initialize request to repeat");
    auto answer = co_await exchange(*init, Lost::Fail);
    if (answer->error)
      throw Error(ErrorKind::Remote,
                  fmt::format("MCP initialize error: {} ({})", answer->error->message, answer->error->code));
    if (!answer->result) throw Error("No result in response");
    // exchange() has by now stored the id that came with the initialize reply, so this
    // notification already belongs to the new session.
    co_await notify(JsonRpcNotification::make("notifications/initialized"));
  } catch (const Error& e) {
    connected_->store(false);
    failure = std::make_exception_ptr(Error::wrap("MCP server lost the session and a new one could not be started", e));
  } catch (...) {
    failure = std::current_exception();
  }
  platform::CancellationToken ended;
  {
    std::lock_guard lock(session_mu_);
    // Cleared under the lock but cancelled after its release: a woken waiter can then take
    // session_mu_ at once and finds no renewal running.
    ended = std::move(*renewal_);
    renewal_.reset();
  }
  ended.cancel();
  if (failure) std::rethrow_exception(failure);
}

platform::Async<void> StreamableHttpTransport::notify(JsonRpcNotification notification) {
  if (!connected_->load()) throw Error("Transport not connected");
  co_await send_one_way(write_notification(notification));
}

platform::Async<void> StreamableHttpTransport::send_one_way(std::string body) {
  http::Response resp;
  try {
    resp = co_await client_->send(post(std::move(body)));
  } catch (const std::exception& e) {
    throw failed_because(fmt::format("Streamable HTTP notification to {} failed", shown_endpoint_), e);
  }
  if (!ok_status(resp.status))
    log::warn(kStreamableHttpLog, "Streamable HTTP notification returned non-success status",
              {{"status", http::status_display(resp.status)}});
}

platform::Async<void> StreamableHttpTransport::send_answer(std::string body) {
  try {
    co_await send_one_way(std::move(body));
  } catch (const Error& e) {
    // send_one_way turns a std::exception from the send into an Error, so catching Error here
    // keeps a failed answer from breaking the stream loop that awaits it.
    log::debug(kStreamableHttpLog, "Answer to the MCP server's request not sent", {{"error", e.message()}});
  }
}

platform::Receiver<McpNotification> StreamableHttpTransport::notifications() { return notifications_.take(); }

platform::Async<void> StreamableHttpTransport::close() {
  // Cleared first, so that new requests are refused while the DELETE is awaited.
  connected_->exchange(false);
  if (auto id = session_id(); id && http::valid_header_value(*id)) {
    http::Request req;
    req.method = "DELETE";
    req.url = endpoint_;
    req.headers = {{"Mcp-Session-Id", *id}};
    try {
      (void)co_await client_->send(req);  // the outcome is of no interest
    } catch (const std::exception&) {
      // Closing is a courtesy; a server that is gone has nothing to close.
    }
  }
  // Also reached when the DELETE fails. The flag alone would not end a listener that sits waiting
  // for its next chunk.
  listener_stop_.cancel();
}

}  // namespace zuv::mcp::transport::streamable_http
