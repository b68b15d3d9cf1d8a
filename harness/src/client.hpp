#pragma once
// The harness protocol client: opens the transport a Transport value
// chooses, greets the harness ("qlx/handshake") and sends hook events one by
// one ("qlx/event") or in batches ("qlx/batch"). It adds no time limit,
// retry or logging: time limits belong to the transports. Every exchange is
// awaited and holds no thread while it waits. After the handshake it is only
// read, so one client may be shared by many threads.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness/src/protocol/decision.hpp"
#include "harness/src/protocol/event.hpp"
#include "harness/src/protocol/handshake.hpp"
#include "harness/src/transport/transport.hpp"
#include "platform/async.hpp"

namespace zuv_qlx {

using transport::ApiKey;
using transport::AuthConfig;
using transport::AuthMethod;
using transport::BearerToken;
using transport::TransportLayer;

// Which harness to talk to.
struct Transport {
  struct Stdio {
    std::string program;
    std::vector<std::string> args;
  };
  struct Http {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct WebSocket {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct UnixSocket {
    std::string path;
  };
  std::variant<Stdio, Http, WebSocket, UnixSocket> kind;
};

// The harness as a program may be told of it: a stdio harness's command
// line, a networked one's URL with any credential in it masked.
std::string describe(const Transport& transport);

inline constexpr std::string_view kProtocolVersion = "2.0";
inline constexpr std::string_view kFramework = "zuv-qlx";
inline constexpr std::string_view kFrameworkVersion = "2.1.0";

class QlxClient {
 public:
  // Opens the transport; sends nothing. The await throws QlxError: the
  // transport's own failures, or CapabilityNotSupported for a Unix socket.
  static zuv::platform::Async<QlxClient> open(Transport transport);
  // Over a transport opened elsewhere.
  explicit QlxClient(std::unique_ptr<TransportLayer> transport);

  // The client must outlive each await. The await throws QlxError (the
  // transport's failure; Protocol "Handshake failed: {}" or "Missing result";
  // Serialization for an answer of the wrong shape).
  zuv::platform::Async<protocol::HandshakeResponse> handshake();
  // A blocking event type waits for the harness's decision; any other type
  // goes out as a notification and gives allow. The await throws QlxError as
  // handshake ("Event failed: {}").
  zuv::platform::Async<protocol::Decision> send_event(protocol::EventType event_type, zuv::Value payload);
  // The await throws QlxError as handshake ("Batch failed: {}").
  zuv::platform::Async<protocol::BatchResponse> send_batch(std::vector<protocol::QlxEvent> events);

  const std::string& session_id() const { return session_id_; }
  const std::string& agent_id() const { return agent_id_; }
  TransportLayer& transport() const { return *transport_; }

 private:
  zuv::platform::Async<zuv::Value> request_result(std::string_view method, zuv::Value params,
                                                 std::string_view failure);

  std::unique_ptr<TransportLayer> transport_;
  std::string session_id_;
  std::string agent_id_;
};

}  // namespace zuv_qlx
