#pragma once
// JSON-RPC 2.0 messages spoken with MCP servers: requests and notifications
// (written as compact JSON), responses and notifications (read strictly), the
// server's own requests and the client's answers to them, and the typed form
// of a server notification. Pure data; touches nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/fwd.hpp"
#include "platform/json/value.hpp"

namespace zuv::mcp {

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::string method;
  std::optional<Value> params;  // left out when absent

  static JsonRpcRequest make(std::uint64_t id, std::string method, std::optional<Value> params = std::nullopt);
};

struct JsonRpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<Value> params;  // left out when absent

  static JsonRpcNotification make(std::string method, std::optional<Value> params = std::nullopt);
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<Value> result;  // any non-null value, false and 0 included
  std::optional<JsonRpcError> error;
};

const json::Schema<JsonRpcRequest>& json_schema(const JsonRpcRequest*);
const json::Schema<JsonRpcNotification>& json_schema(const JsonRpcNotification*);
const json::Schema<JsonRpcError>& json_schema(const JsonRpcError*);
const json::Schema<JsonRpcResponse>& json_schema(const JsonRpcResponse*);

// Compact one-line JSON, no final line feed.
std::string write_request(const JsonRpcRequest& r);
std::string write_notification(const JsonRpcNotification& n);
// Strict readers of one JSON text; throw json::JsonError.
JsonRpcResponse read_response(std::string_view text);
JsonRpcNotification read_notification(std::string_view text);

// A request from the server to the client: it names a method and carries an
// id, which is kept as sent (a server may number its requests with strings).
struct JsonRpcServerRequest {
  Value id;
  std::string method;
};

// One message from a server, told apart by its members: a message that names
// a method is never a reply; with an id it is the server's request, without
// one a notification. Every other message is a response. Throws
// json::JsonError for a text that is none of these (a response whose id is
// not a whole number from 0 included).
using JsonRpcIncoming = std::variant<JsonRpcResponse, JsonRpcNotification, JsonRpcServerRequest>;
JsonRpcIncoming read_incoming(std::string_view text);
// The id of a message that read_incoming refused, when its top level holds
// one that a reply may carry (a whole number from 0) and names no method:
// the request it answers can be failed at once with the reader's message.
// Looks at the text however deeply it nests and stops at its first fault.
std::optional<std::uint64_t> unreadable_reply_id(std::string_view text);

// The client's answer to a server's request: an empty result for "ping", the
// error -32601 "Method not found" for every other method.
std::string write_answer(const JsonRpcServerRequest& request);

struct McpNotification {
  struct ToolsListChanged {};
  struct ResourcesListChanged {};
  struct PromptsListChanged {};
  struct Progress {
    std::string progress_token;
    double progress = 0;
    std::optional<double> total;
  };
  struct Message {
    std::string level;
    std::optional<std::string> logger;
    Value data;
  };
  struct Unknown {
    std::string method;
    std::optional<Value> params;
  };
  std::variant<ToolsListChanged, ResourcesListChanged, PromptsListChanged, Progress, Message, Unknown> value;

  // Never fails: ill-typed members take their defaults.
  static McpNotification from_json_rpc(const JsonRpcNotification& n);
};

}  // namespace zuv::mcp
