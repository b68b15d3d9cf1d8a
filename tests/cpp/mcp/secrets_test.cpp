// Secrets in the URLs of MCP servers and of their token endpoints: a failed
// connection names the URL without its password and secret-looking query
// values, in the error, in the server's status and in every log record.
#include <gtest/gtest.h>

#include "mcp/mcp.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace zuv::mcp {
namespace {

TEST(McpSecrets, UrlsLoseTheirSecretsInErrorsStatusAndLog) {
  testing::HttpServer closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  closed.stop();  // nothing listens there any more

  OAuthConfig oauth;
  oauth.auth_url = "http://" + host + "/authorize?k=SECRET";
  oauth.token_url = "http://" + host + "/token?k=SECRET";
  oauth.client_id = "id";
  oauth.client_secret = "SECRET";
  oauth.redirect_uri = "http://127.0.0.1/cb";

  struct Case {
    McpTransportConfig transport;
    std::optional<OAuthConfig> oauth;
    std::string shown;  // how the error names the URL
  };
  const Case cases[] = {
      {{McpTransportConfig::StreamableHttp{"http://" + host + "/mcp?token=SECRET", {}}}, std::nullopt,
       "Streamable HTTP POST to http://" + host + "/mcp?token=*** failed"},
      {{McpTransportConfig::StreamableHttp{"http://u:SECRET@" + host + "/mcp?sessionId=SECRET&x=1", {}}}, std::nullopt,
       "http://u:***@" + host + "/mcp?sessionId=***&x=1"},
      {{McpTransportConfig::Http{"http://u:SECRET@" + host + "/mcp?k=SECRET", {}}}, std::nullopt,
       "HTTP request to http://u:***@" + host + "/mcp/message?k=*** failed"},
      {{McpTransportConfig::StreamableHttp{"http://" + host + "/mcp", {}}}, oauth,
       "OAuth token request to http://" + host + "/token?k=*** failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    testing::LogCapture logs;
    McpManager m;
    McpServerConfig entry;
    entry.name = "s";
    entry.transport = c.transport;
    entry.oauth = c.oauth;
    entry.tool_timeout_secs = 10;
    m.register_server(entry);
    try {
      platform::block_on(m.connect("s"));
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.shown), std::string::npos) << e.message();
      EXPECT_EQ(e.long_form().find("SECRET"), std::string::npos) << e.long_form();
    }
    const auto status = m.get_status().at("s");
    ASSERT_TRUE(status.error);
    EXPECT_NE(status.error->find(c.shown), std::string::npos) << *status.error;
    EXPECT_EQ(status.error->find("SECRET"), std::string::npos) << *status.error;
    EXPECT_GT(logs.size(), 0u);
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
      for (const auto& f : r.fields)
        EXPECT_EQ(testing::LogCapture::field_text(r, f.key).find("SECRET"), std::string::npos) << r.message;
    }
  }
}

}  // namespace
}  // namespace zuv::mcp
