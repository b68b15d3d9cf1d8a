#pragma once
// JSON-RPC 2.0 messages spoken with MCP servers: requests and notifications
// (written as compact JSON), responses and notifications (read strictly), and
// the typed form of a server notification. Pure data; touches nothing else.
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
