#pragma once
// The handshake exchange: what the client says it is, and what the harness
// answers (read strictly; nothing of the answer is compared or applied here).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zuv_qlx::protocol {

struct AgentInfo {
  std::string framework;
  std::string version;
  std::vector<std::string> capabilities;
};

struct HandshakeRequest {
  std::string protocol_version;
  AgentInfo agent_info;
  std::string session_id;
  std::string agent_id;
};

struct HarnessInfo {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;
};

struct HarnessConfig {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> batch_size;
  std::optional<std::uint32_t> max_depth;
};

struct HandshakeResponse {
  std::string protocol_version;
  HarnessInfo harness_info;
  std::optional<std::string> session_token;
  std::optional<HarnessConfig> config;
};

const zuv::json::Schema<AgentInfo>& json_schema(const AgentInfo*);
const zuv::json::Schema<HandshakeRequest>& json_schema(const HandshakeRequest*);
const zuv::json::Schema<HarnessInfo>& json_schema(const HarnessInfo*);
const zuv::json::Schema<HarnessConfig>& json_schema(const HarnessConfig*);
const zuv::json::Schema<HandshakeResponse>& json_schema(const HandshakeResponse*);

zuv::Value to_value(const HandshakeRequest& request);
// Throws zuv::json::JsonError.
HandshakeResponse handshake_response_from_value(const zuv::Value& v);

}  // namespace zuv_qlx::protocol
