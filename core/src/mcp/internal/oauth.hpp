#pragma once
// OAuth 2.0 client-credentials token exchange for an MCP server: one form
// POST to the token endpoint (https, or plain http to a loopback host only)
// and one JSON answer. Neither the secret nor the token appears in an error
// or a log; the token URL loses its user-info there.
#include <chrono>
#include <string>

#include "mcp/server_config.hpp"

namespace zuv::mcp {

// Returns the access token; throws zuv::Error.
std::string exchange_client_credentials(const OAuthConfig& oauth, std::chrono::milliseconds timeout);

}  // namespace zuv::mcp
