// Client-credentials token exchange against a loopback token endpoint, and
// the URL rules that keep credentials off plain-text remote connections.
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/mcp/fake_server.hpp"
#include "mcp/mcp.hpp"
#include "mcp/internal/oauth.hpp"
#include "mcp/internal/url.hpp"
#include "platform/error.hpp"
#include "support/http_server.hpp"

using namespace zuv;
using namespace zuv::mcp;
using zuv::testing::HttpServer;
using zuv::testing::Reply;

namespace {

OAuthConfig oauth_for(const std::string& token_url) {
  OAuthConfig o;
  o.auth_url = "https://auth.invalid/authorize";
  o.token_url = token_url;
  o.client_id = "my client";
  o.redirect_uri = "http://127.0.0.1/cb";
  return o;
}

std::string failure(const OAuthConfig& o) {
  try {
    platform::block_on(exchange_client_credentials(o, std::chrono::seconds(5)));
  } catch (const Error& e) {
    return e.long_form();
  }
  return "<no failure>";
}

}  // namespace

TEST(McpOAuth, PostsTheFourFormFieldsAndReturnsTheToken) {
  HttpServer server;
  server.enqueue(Reply::json(200, R"({"access_token":"tok-1","token_type":"bearer","scope":"x"})"));
  server.enqueue(Reply::json(200, R"({"access_token":"tok-2","token_type":"bearer"})"));
  auto o = oauth_for(server.url() + "/token");
  EXPECT_EQ(platform::block_on(exchange_client_credentials(o, std::chrono::seconds(5))), "tok-1");
  auto r = server.request(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path(), "/token");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body, "grant_type=client_credentials&client_id=my+client&client_secret=&scope=");

  o.client_secret = "s&cret";
  o.scopes = {"read", "write", "admin"};
  EXPECT_EQ(platform::block_on(exchange_client_credentials(o, std::chrono::seconds(5))), "tok-2");
  EXPECT_EQ(server.request(1).body,
            "grant_type=client_credentials&client_id=my+client&client_secret=s%26cret&scope=read+write+admin");
}

TEST(McpOAuth, FailuresNameTheEndpointButNeverTheSecret) {
  HttpServer server;
  server.enqueue(Reply::status(401, ""));
  server.enqueue(Reply::json(200, "not json"));
  server.enqueue(Reply::json(200, R"({"access_token":"t"})"));
  auto o = oauth_for("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/token");
  o.client_secret = "TOPSECRET";
  const std::string shown = "http://user:***@127.0.0.1:" + std::to_string(server.port()) + "/token";
  EXPECT_EQ(failure(o), "OAuth token exchange failed at " + shown + " (HTTP 401 Unauthorized): ");
  EXPECT_EQ(failure(o).find("Failed to parse OAuth token response"), 0u);
  const std::string missing = failure(o);
  EXPECT_EQ(missing.find("Failed to parse OAuth token response"), 0u);
  EXPECT_NE(missing.find("token_type"), std::string::npos);

  server.stop();
  const std::string down = failure(o);
  EXPECT_EQ(down.find("OAuth token request to " + shown + " failed"), 0u) << down;
  for (const auto& text : {down, missing}) {
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(text.find("pw@"), std::string::npos);
  }
}

TEST(McpOAuth, TokenUrlMustBeHttpsUnlessLoopback) {
  auto o = oauth_for("http://tokens.example.com/token");
  EXPECT_EQ(failure(o), "OAuth token URL must use https unless its host is loopback: http://tokens.example.com/token");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a.example/x", true},       {"HTTPS://a.example", true},     {"http://127.0.0.1:9/x", true},
      {"http://localhost/x", true},        {"http://[::1]:8080/", true},    {"http://u:p@127.0.0.1/", true},
      {"http://a.example/", false},        {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil/", false},   {"ftp://127.0.0.1/", false},     {"127.0.0.1/token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url::credentials_allowed(c.url), c.allowed) << c.url;
}

TEST(McpOAuth, ManagerFetchesATokenBeforeStartingAStdioServerAndFailsWithIt) {
  HttpServer tokens;
  tokens.enqueue(Reply::status(500, "down"));
  zuv::testing::FakeMcpServer server;
  McpManager manager;
  auto entry = server.config("fake");
  entry.oauth = oauth_for(tokens.url() + "/token");
  manager.register_server(entry);
  EXPECT_THROW(platform::block_on(manager.connect("fake")), Error);
  EXPECT_EQ(tokens.request_count(), 1u);
  EXPECT_EQ(manager.get_status()["fake"].error,
            "OAuth token exchange failed at " + tokens.url() + "/token (HTTP 500 Internal Server Error): down");

  entry.oauth->access_token = "given";  // a given token never contacts the endpoint
  manager.register_server(entry);
  platform::block_on(manager.connect("fake"));
  EXPECT_EQ(tokens.request_count(), 1u);
}
