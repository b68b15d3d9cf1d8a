#include "harness/src/client.hpp"

#include "harness/src/error.hpp"
#include "harness/src/transport/http.hpp"
#include "harness/src/transport/stdio.hpp"
#include "harness/src/transport/websocket.hpp"
#include "platform/ids.hpp"
#include "platform/json/json.hpp"

namespace zuv_qlx {

using namespace protocol;

namespace {

std::shared_ptr<TransportLayer> open_transport(Transport t) {
  struct V {
    std::shared_ptr<TransportLayer> operator()(Transport::Stdio& s) const {
      return transport::stdio::StdioTransport::spawn(s.program, s.args);
    }
    std::shared_ptr<TransportLayer> operator()(Transport::Http& h) const {
      return std::make_shared<transport::http::HttpTransport>(std::move(h.url), std::move(h.auth));
    }
    std::shared_ptr<TransportLayer> operator()(Transport::WebSocket& w) const {
      return transport::websocket::WebSocketTransport::connect(w.url, std::move(w.auth));
    }
    std::shared_ptr<TransportLayer> operator()(Transport::UnixSocket&) const {
      throw QlxError::capability_not_supported("Unix socket transport not yet implemented");
    }
  };
  return std::visit(V{}, t.kind);
}

// Turns a reader's failure into the client's error.
template <class F>
auto decode(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const zuv::json::JsonError& e) {
    throw QlxError::serialization(e.message());
  }
}

}  // namespace

QlxClient QlxClient::open(Transport transport) { return QlxClient(open_transport(std::move(transport))); }

QlxClient::QlxClient(std::shared_ptr<TransportLayer> transport)
    : transport_(std::move(transport)), session_id_(zuv::platform::uuid_v4()), agent_id_(zuv::platform::uuid_v4()) {}

zuv::Value QlxClient::request_result(std::string_view method, zuv::Value params, std::string_view failure) {
  QlxResponse response = transport_->send_request(QlxRequest::make(method, std::move(params)));
  if (response.error) throw QlxError::protocol(std::string(failure) + response.error->message);
  if (!response.result || response.result->is_null()) throw QlxError::protocol("Missing result");
  return std::move(*response.result);
}

HandshakeResponse QlxClient::handshake() {
  HandshakeRequest req{std::string(kProtocolVersion),
                       AgentInfo{std::string(kFramework), std::string(kFrameworkVersion),
                                 {"pre_action", "post_action", "pre_prompt", "query", "batch"}},
                       session_id_, agent_id_};
  zuv::Value result = request_result(kMethodHandshake, to_value(req), "Handshake failed: ");
  return decode([&] { return handshake_response_from_value(result); });
}

Decision QlxClient::send_event(EventType event_type, zuv::Value payload) {
  QlxEvent event;
  event.event_type = event_type;
  event.session_id = session_id_;
  event.agent_id = agent_id_;
  event.timestamp = event_timestamp();
  event.depth = 0;
  event.payload = std::move(payload);
  if (!is_blocking(event_type)) {
    transport_->send_notification(QlxNotification::make(kMethodEvent, to_value(event)));
    return Decision::allow();
  }
  zuv::Value result = request_result(kMethodEvent, to_value(event), "Event failed: ");
  return decode([&] { return decision_from_value(result); });
}

BatchResponse QlxClient::send_batch(std::vector<QlxEvent> events) {
  BatchRequest batch{std::move(events)};
  zuv::Value result = request_result(kMethodBatch, to_value(batch), "Batch failed: ");
  return decode([&] { return batch_response_from_value(result); });
}

}  // namespace zuv_qlx
