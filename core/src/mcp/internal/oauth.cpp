/*
 * Trades a client id and secret for an access token with a single form POST. The URL is checked
 * before a client is built or a byte is sent, and each later stage has its own error text. Nothing
 * is kept between calls, so each call builds its own client and asks for a new token.
 */
#include "mcp/internal/oauth.hpp"

#include <fmt/format.h>

#include "llm/http_client.hpp"
#include "mcp/internal/transport/listener.hpp"
#include "mcp/internal/url.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json/json.hpp"

namespace zuv::mcp {

// The config is taken by value so that it lives in the coroutine's frame across the await,
// whatever the caller does with its own.
platform::Async<std::string> exchange_client_credentials(OAuthConfig oauth, std::chrono::milliseconds timeout) {
  const std::string shown_url = platform::http::redact_url(oauth.token_url);
  // The secret must not travel in clear to a host that is not this machine.
  if (!url::credentials_allowed(oauth.token_url))
    throw Error(fmt::format("OAuth token URL must use https unless its host is loopback: {}", shown_url));

  // Optional so that the client can be built inside the try and still be used after it.
  std::optional<platform::http::Client> client;
  try {
    // Bounded so that an endpoint that never answers cannot hold a connection attempt forever.
    client.emplace(llm::build_http_client(timeout));
  } catch (const std::exception& e) {
    throw Error::wrap("Failed to build HTTP client for OAuth token exchange", e);
  }

  std::string scope;
  // The scopes become one space-separated value: "read" and "write" give "read write", and an
  // empty list gives an empty string.
  for (std::size_t i = 0; i < oauth.scopes.size(); ++i) scope += (i ? " " : "") + oauth.scopes[i];
  platform::http::Request req;
  req.method = "POST";
  req.url = oauth.token_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = url::form_encode({{"grant_type", "client_credentials"},
                               {"client_id", oauth.client_id},
                               {"client_secret", oauth.client_secret.value_or("")},
                               {"scope", scope}});
  platform::http::Response resp;
  try {
    resp = co_await client->send(req);
  } catch (const platform::http::BodyError& e) {
    // This handler must stay ahead of the general one, which would report an unreadable body as a
    // failed request.
    throw transport::failed_because("Failed to read the OAuth token response", e);
  } catch (const std::exception& e) {
    throw transport::failed_because(fmt::format("OAuth token request to {} failed", shown_url), e);
  }
  if (resp.status < 200 || resp.status > 299)
    throw Error(fmt::format("OAuth token exchange failed at {} (HTTP {}): {}", shown_url,
                            platform::http::status_display(resp.status), resp.text()));
  try {
    co_return json::from_str<TokenResponse>(resp.body).access_token;
  } catch (const std::exception& e) {
    throw Error::wrap("Failed to parse OAuth token response", e);
  }
}

}  // namespace zuv::mcp
