#pragma once
// The JSON-RPC 2.0 envelope of the harness protocol: requests and
// notifications (written only, members in declaration order), responses and
// their error object (read only, strictly), and the three method names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/fwd.hpp"

namespace zuv_qlx::protocol {

using zuv::Value;

inline constexpr std::string_view kJsonRpcVersion = "2.0";
inline constexpr std::string_view kMethodHandshake = "qlx/handshake";
inline constexpr std::string_view kMethodEvent = "qlx/event";
inline constexpr std::string_view kMethodBatch = "qlx/batch";

struct QlxRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  Value params;

  // jsonrpc "2.0" and a fresh random UUID as the id.
  static QlxRequest make(std::string_view method, Value params);
};

struct QlxNotification {
  std::string jsonrpc;
  std::string method;
  Value params;

  static QlxNotification make(std::string_view method, Value params);
};

struct QlxErrorObject {
  std::int32_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct QlxResponse {
  std::string jsonrpc;
  std::string id;
  std::optional<Value> result;  // null counts as absent
  std::optional<QlxErrorObject> error;
};

const zuv::json::Schema<QlxRequest>& json_schema(const QlxRequest*);
const zuv::json::Schema<QlxNotification>& json_schema(const QlxNotification*);
const zuv::json::Schema<QlxErrorObject>& json_schema(const QlxErrorObject*);
const zuv::json::Schema<QlxResponse>& json_schema(const QlxResponse*);

// Compact JSON text. Cannot fail for these records.
std::string to_json_text(const QlxRequest& request);
std::string to_json_text(const QlxNotification& notification);

// Reads one response from JSON text (only white space may surround it).
// Throws zuv::json::JsonError whose message ends with the position.
QlxResponse parse_response(std::string_view text);

}  // namespace zuv_qlx::protocol
