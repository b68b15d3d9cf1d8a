/*
 * Turns the client's handshake request into a JSON value and reads the harness's answer back from
 * one. Both conversions work from the json_schema tables, each a function-local static built on
 * first use and shared from then on. Nested records have tables of their own: a request takes in
 * AgentInfo, a response HarnessInfo and HarnessConfig. The key strings are the contract with the
 * harness, so renaming a C++ member must leave them as they are.
 */
#include "harness/src/protocol/handshake.hpp"

#include "platform/json/json.hpp"

namespace zuv_qlx::protocol {

namespace json = zuv::json;

const json::Schema<AgentInfo>& json_schema(const AgentInfo*) {
  static const auto s = json::Record<AgentInfo>("AgentInfo")
                            .field("framework", &AgentInfo::framework, json::required)
                            .field("version", &AgentInfo::version, json::required)
                            .field("capabilities", &AgentInfo::capabilities, json::required);
  return s;
}

const json::Schema<HandshakeRequest>& json_schema(const HandshakeRequest*) {
  static const auto s = json::Record<HandshakeRequest>("HandshakeRequest")
                            .field("protocol_version", &HandshakeRequest::protocol_version, json::required)
                            .field("agent_info", &HandshakeRequest::agent_info, json::required)
                            .field("session_id", &HandshakeRequest::session_id, json::required)
                            .field("agent_id", &HandshakeRequest::agent_id, json::required);
  return s;
}

const json::Schema<HarnessInfo>& json_schema(const HarnessInfo*) {
  static const auto s = json::Record<HarnessInfo>("HarnessInfo")
                            .field("name", &HarnessInfo::name, json::required)
                            .field("version", &HarnessInfo::version, json::required)
                            .field("capabilities", &HarnessInfo::capabilities, json::required);
  return s;
}

// No default is filled in here for a limit, so whoever uses the config must handle each one being
// unset.
const json::Schema<HarnessConfig>& json_schema(const HarnessConfig*) {
  static const auto s = json::Record<HarnessConfig>("HarnessConfig")
                            .field("timeout_ms", &HarnessConfig::timeout_ms, json::seq_required)
                            .field("batch_size", &HarnessConfig::batch_size, json::seq_required)
                            .field("max_depth", &HarnessConfig::max_depth, json::seq_required);
  return s;
}

// An unset config differs from a config whose limits are all unset, so a reader has to test both
// levels before using, say, timeout_ms.
const json::Schema<HandshakeResponse>& json_schema(const HandshakeResponse*) {
  static const auto s = json::Record<HandshakeResponse>("HandshakeResponse")
                            .field("protocol_version", &HandshakeResponse::protocol_version, json::required)
                            .field("harness_info", &HandshakeResponse::harness_info, json::required)
                            .field("session_token", &HandshakeResponse::session_token, json::seq_required)
                            .field("config", &HandshakeResponse::config, json::seq_required);
  return s;
}

zuv::Value to_value(const HandshakeRequest& request) { return json::to_value(request); }

// The caller gets a complete response or an exception, never a half-filled record.
HandshakeResponse handshake_response_from_value(const zuv::Value& v) {
  return json::from_value<HandshakeResponse>(v);
}

}  // namespace zuv_qlx::protocol
