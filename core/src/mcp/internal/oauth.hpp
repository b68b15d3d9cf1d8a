#pragma once
// OAuth 2.0 client-credentials token exchange for an MCP server: one form
// POST to the token endpoint (https, or plain http to a loopback host only)
// and one JSON answer. Neither the secret nor the token appears in an error
// or a log; the token URL loses its user-info there.
#include <chrono>
#include <string>

#include "mcp/server_config.hpp"
#include "platform/async.hpp"

namespace zuv::mcp {

// The access token; throws zuv::Error.
platform::Async<std::string> exchange_client_credentials(OAuthConfig oauth, std::chrono::milliseconds timeout);

}  // namespace zuv::mcp
