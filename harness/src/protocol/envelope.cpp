/*
 * Builds outgoing JSON-RPC messages, turns them into text and reads the answers. The make
 * functions fill in the protocol version, and the schemas below drive both writing and parsing.
 * Parsing settles only the shape of an answer: nothing here compares its id with a request's or
 * chooses between result and error, so that falls to the caller.
 */
#include "harness/src/protocol/envelope.hpp"

#include "platform/ids.hpp"
#include "platform/json/json.hpp"

namespace zuv_qlx::protocol {

namespace json = zuv::json;

// Each request gets a fresh random id. The values are placed by position, so their order must
// follow the struct's members.
QlxRequest QlxRequest::make(std::string_view method, Value params) {
  return {std::string(kJsonRpcVersion), zuv::platform::uuid_v4(), std::string(method), std::move(params)};
}

// Without an id there is nothing for an answer to refer to, and JSON-RPC has the receiver send
// none.
QlxNotification QlxNotification::make(std::string_view method, Value params) {
  return {std::string(kJsonRpcVersion), std::string(method), std::move(params)};
}

const json::Schema<QlxRequest>& json_schema(const QlxRequest*) {
  static const auto s = json::Record<QlxRequest>("QlxRequest")
                            .field("jsonrpc", &QlxRequest::jsonrpc, json::required)
                            .field("id", &QlxRequest::id, json::required)
                            .field("method", &QlxRequest::method, json::required)
                            .field("params", &QlxRequest::params, json::required);
  return s;
}

const json::Schema<QlxNotification>& json_schema(const QlxNotification*) {
  static const auto s = json::Record<QlxNotification>("QlxNotification")
                            .field("jsonrpc", &QlxNotification::jsonrpc, json::required)
                            .field("method", &QlxNotification::method, json::required)
                            .field("params", &QlxNotification::params, json::required);
  return s;
}

// In the array form every position is required, the optional ones included.
const json::Schema<QlxErrorObject>& json_schema(const QlxErrorObject*) {
  static const auto s = json::Record<QlxErrorObject>("QlxErrorObject")
                            .field("code", &QlxErrorObject::code, json::required)
                            .field("message", &QlxErrorObject::message, json::required)
                            .field("data", &QlxErrorObject::data, json::seq_required);
  return s;
}

const json::Schema<QlxResponse>& json_schema(const QlxResponse*) {
  // An object with neither result nor error still parses; QlxClient::request_result then rejects
  // it as "Missing result".
  static const auto s = json::Record<QlxResponse>("QlxResponse")
                            .field("jsonrpc", &QlxResponse::jsonrpc, json::required)
                            .field("id", &QlxResponse::id, json::required)
                            .field("result", &QlxResponse::result, json::seq_required)
                            .field("error", &QlxResponse::error, json::seq_required);
  return s;
}

std::string to_json_text(const QlxRequest& request) { return json::to_string(request); }
std::string to_json_text(const QlxNotification& notification) { return json::to_string(notification); }

// Nothing is caught here, so a failure in the JSON reader reaches the caller untranslated.
QlxResponse parse_response(std::string_view text) { return json::from_str<QlxResponse>(text); }

}  // namespace zuv_qlx::protocol
