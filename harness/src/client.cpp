/*
 * Talks to a harness over the transport that a Transport value selects. Opening yields a client
 * whose two random ids are drawn at construction and go out with the handshake and with each event
 * it builds itself. The handshake, blocking events and batches share one path: request_result
 * sends the request and unwraps the answer, then decode turns a JSON reading failure into a
 * QlxError. Other events leave as notifications, with no decision awaited.
 */
#include "harness/src/client.hpp"

#include "harness/src/error.hpp"
#include "harness/src/transport/http.hpp"
#include "harness/src/transport/stdio.hpp"
#include "harness/src/transport/websocket.hpp"
#include "platform/http.hpp"
#include "platform/ids.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"

namespace zuv_qlx {

using namespace protocol;

namespace {

// Taking the Transport by value keeps it in the coroutine's frame, so the pointer used on the pool
// thread stays valid across the await, and URLs and credentials can be moved out.
zuv::platform::Async<std::unique_ptr<TransportLayer>> open_transport(Transport t) {
  if (auto* s = std::get_if<Transport::Stdio>(&t.kind))
    // Off the worker: starting the child holds its caller until the child has run exec.
    co_return co_await zuv::platform::on_work_pool(
        [s] { return transport::stdio::StdioTransport::spawn(s->program, s->args); });
  if (auto* h = std::get_if<Transport::Http>(&t.kind))
    co_return std::make_unique<transport::http::HttpTransport>(std::move(h->url), std::move(h->auth));
  if (auto* w = std::get_if<Transport::WebSocket>(&t.kind))
    co_return co_await transport::websocket::WebSocketTransport::connect(std::move(w->url), std::move(w->auth));
  throw QlxError::capability_not_supported("Unix socket transport not yet implemented");
}

// Turns a reader's failure into the client's error.
template <class F>
auto decode(F&& f) -> decltype(f()) {
  // Only JsonError is translated; anything else that f throws passes through unchanged.
  try {
    return f();
  } catch (const zuv::json::JsonError& e) {
    throw QlxError::serialization(e.message());
  }
}

}  // namespace

std::string describe(const Transport& transport) {
  struct V {
    std::string operator()(const Transport::Stdio& s) const {
      // Program "node" with arguments "x.js" and "-v" gives "node x.js -v". Nothing is quoted, so
      // the line is for display and cannot be split back reliably.
      std::string line = s.program;
      for (const auto& a : s.args) line += " " + a;
      return line;
    }
    std::string operator()(const Transport::Http& h) const { return zuv::platform::http::redact_url(h.url); }
    std::string operator()(const Transport::WebSocket& w) const { return zuv::platform::http::redact_url(w.url); }
    std::string operator()(const Transport::UnixSocket& u) const { return u.path; }
  };
  return std::visit(V{}, transport.kind);
}

zuv::platform::Async<QlxClient> QlxClient::open(Transport transport) {
  auto opened = co_await open_transport(std::move(transport));
  co_return QlxClient(std::move(opened));
}

QlxClient::QlxClient(std::unique_ptr<TransportLayer> transport)
    : transport_(std::move(transport)), session_id_(zuv::platform::uuid_v4()), agent_id_(zuv::platform::uuid_v4()) {}

// The failure text is a view read after the await, so it must outlive the exchange; the callers
// here pass string literals.
zuv::platform::Async<zuv::Value> QlxClient::request_result(std::string_view method, zuv::Value params,
                                                           std::string_view failure) {
  QlxResponse response = co_await transport_->send_request(QlxRequest::make(method, std::move(params)));
  // The error is checked before the result, so an answer carrying both counts as failed. "Event
  // failed: " with the message "busy" becomes the detail "Event failed: busy".
  if (response.error) throw QlxError::protocol(std::string(failure) + response.error->message);
  // A JSON null counts as no result, the same as an absent one.
  if (!response.result || response.result->is_null()) throw QlxError::protocol("Missing result");
  co_return std::move(*response.result);
}

zuv::platform::Async<HandshakeResponse> QlxClient::handshake() {
  HandshakeRequest req{std::string(kProtocolVersion),
                       AgentInfo{std::string(kFramework), std::string(kFrameworkVersion),
                                 {"pre_action", "post_action", "pre_prompt", "query", "batch"}},
                       session_id_, agent_id_};
  zuv::Value result = co_await request_result(kMethodHandshake, to_value(req), "Handshake failed: ");
  co_return decode([&] { return handshake_response_from_value(result); });
}

zuv::platform::Async<Decision> QlxClient::send_event(EventType event_type, zuv::Value payload) {
  QlxEvent event;
  event.event_type = event_type;
  event.session_id = session_id_;
  event.agent_id = agent_id_;
  event.timestamp = event_timestamp();
  event.depth = 0;
  event.payload = std::move(payload);
  // Allow here means only that the notification was sent, not that the harness agreed. A failure
  // to send still throws.
  if (!is_blocking(event_type)) {
    co_await transport_->send_notification(QlxNotification::make(kMethodEvent, to_value(event)));
    co_return Decision::allow();
  }
  zuv::Value result = co_await request_result(kMethodEvent, to_value(event), "Event failed: ");
  co_return decode([&] { return decision_from_value(result); });
}

// Events go out with the session and agent ids they already carry; this client's own are not
// filled in.
zuv::platform::Async<BatchResponse> QlxClient::send_batch(std::vector<QlxEvent> events) {
  BatchRequest batch{std::move(events)};
  zuv::Value result = co_await request_result(kMethodBatch, to_value(batch), "Batch failed: ");
  co_return decode([&] { return batch_response_from_value(result); });
}

}  // namespace zuv_qlx
