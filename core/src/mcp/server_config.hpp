#pragma once
// One MCP server entry of the configuration (and of session options): its
// name, how it is reached, whether it is enabled, the extra environment of a
// child-process server, OAuth client-credentials settings and the time limit
// of every request.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zuv::mcp {

struct McpTransportConfig {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const Stdio&) const = default;
  };
  struct Http {  // HTTP with server-sent events
    std::string url;
    std::map<std::string, std::string> headers;
    bool operator==(const Http&) const = default;
  };
  struct StreamableHttp {
    std::string url;
    std::map<std::string, std::string> headers;
    bool operator==(const StreamableHttp&) const = default;
  };
  std::variant<Stdio, Http, StreamableHttp> value;

  bool operator==(const McpTransportConfig&) const = default;
};

struct OAuthConfig {
  std::string auth_url;  // carried, not used
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;  // carried, not used
  std::optional<std::string> access_token;  // when present, the bearer token itself

  bool operator==(const OAuthConfig&) const = default;
};

// The body of a successful token reply.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;

  bool operator==(const TokenResponse&) const = default;
};

struct McpServerConfig {
  std::string name;
  McpTransportConfig transport;
  bool enabled = true;
  std::map<std::string, std::string> env;
  std::optional<OAuthConfig> oauth;
  std::uint64_t tool_timeout_secs = 60;

  bool operator==(const McpServerConfig&) const = default;
};

// The entry reader: lenient about the optional members (a member of the
// wrong shape takes its default without a message), strict about
// `transport`, `name` and the transport's own fields. Throws json::JsonError
// with the entry's message.
McpServerConfig read_mcp_server_config(const Value& value);

// Strict readers (json::from_value / json::from_str work on these). Writing
// an McpServerConfig gives a form that the entry reader reads back.
const json::Schema<OAuthConfig>& json_schema(const OAuthConfig*);
const json::Schema<TokenResponse>& json_schema(const TokenResponse*);
const json::Schema<McpTransportConfig>& json_schema(const McpTransportConfig*);
const json::Schema<McpServerConfig>& json_schema(const McpServerConfig*);

}  // namespace zuv::mcp
