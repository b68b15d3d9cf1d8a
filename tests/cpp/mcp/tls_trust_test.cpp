// The one trust rule of the HTTP clients, against an HTTPS loopback model
// whose certificate a CA of the test's own signed: trusted through
// SSL_CERT_FILE or SSL_CERT_DIR, refused without either, and never by the
// text of a store that does not hold that CA.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "llm/openai.hpp"
#include "mcp/internal/oauth.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/temp_workspace.hpp"
#include "support/test_certs.hpp"
#include "support/tls_front.hpp"
#include "cpp/llm/test_util.hpp"

namespace zuv::llm {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::TestCerts;
using testing::TlsFront;
using testing::TrustEnv;

const char* kAnswer =
    R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"over tls"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

class TlsTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempWorkspace("zuv-tls-trust");
    certs_ = TestCerts::make(dir_->str(), "model");
    other_ = TestCerts::make(dir_->mkdir("other").string(), "other");
    hashed_ = certs_.hashed_ca_dir(dir_->str() + "/hashed");
  }
  static void TearDownTestSuite() { delete dir_; }

  // One plain call of the OpenAI-compatible client through the HTTPS front.
  std::string call(const std::string& host = "127.0.0.1") {
    OpenAiClient client = OpenAiClient("k", "m").with_base_url(front.url(host));
    return platform::block_on(client.complete({Message::user("hi")}, std::nullopt, {})).text();
  }
  // The text of the failure of such a call; empty when it succeeded.
  std::string refusal() {
    try {
      call();
    } catch (const Error& e) {
      return e.long_form();
    }
    return "";
  }

  static inline testing::TempWorkspace* dir_ = nullptr;
  static inline TestCerts certs_, other_;
  static inline std::string hashed_;
  TrustEnv env;
  HttpServer server;
  TlsFront front{server.port(), certs_.cert_file, certs_.key_file};
};

TEST_F(TlsTrust, TrustsTheCaFileOfSslCertFile) {
  env.set_file(certs_.ca_file);
  server.set_handler([](const testing::RecordedRequest&) { return Reply::json(200, kAnswer); });
  EXPECT_EQ(call("127.0.0.1"), "over tls");
  EXPECT_EQ(call("localhost"), "over tls");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.request(0).path(), "/v1/chat/completions");
}

TEST_F(TlsTrust, TrustsTheHashedDirectoryOfSslCertDir) {
  env.set_dir(hashed_);
  server.enqueue(Reply::json(200, kAnswer));
  EXPECT_EQ(call(), "over tls");
  // A file that cannot be read adds nothing, and takes nothing from the directory.
  env.set_file(dir_->str() + "/missing.pem");
  server.enqueue(Reply::json(200, kAnswer));
  EXPECT_EQ(call(), "over tls");
}

TEST_F(TlsTrust, RefusesTheServerWithoutEither) {
  const std::string text = refusal();
  EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(front.wait_for_failed_handshakes(1));
}

TEST_F(TlsTrust, RefusesTheServerWhenTheNamedStoresHoldAnotherCa) {
  env.set_file(other_.ca_file);
  env.set_dir(dir_->str() + "/none");
  const std::string text = refusal();
  EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
  EXPECT_EQ(server.request_count(), 0u);
}

// The MCP client's token request takes the same rule (it builds its own client).
TEST_F(TlsTrust, OAuthTokenRequestsTakeTheSameRule) {
  mcp::OAuthConfig oauth;
  oauth.token_url = front.url() + "/token";
  oauth.client_id = "id";
  oauth.client_secret = "secret";
  server.set_handler(
      [](const testing::RecordedRequest&) { return Reply::json(200, R"({"access_token":"tok","token_type":"bearer"})"); });
  EXPECT_THROW(platform::block_on(mcp::exchange_client_credentials(oauth, std::chrono::seconds(20))), Error);
  env.set_file(certs_.ca_file);
  EXPECT_EQ(platform::block_on(mcp::exchange_client_credentials(oauth, std::chrono::seconds(20))), "tok");
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace zuv::llm
