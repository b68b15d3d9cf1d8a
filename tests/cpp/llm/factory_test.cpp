// The client factory and the Zhipu preset.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/factory.hpp"
#include "llm/openai.hpp"
#include "llm/internal/zhipu.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using llm::LlmConfig;
using llm::Message;
using platform::log::Level;
using testing::HttpServer;
using testing::Reply;

// Turns LlmConfig values into clients and checks the outcome: the client type chosen, the fields
// it was given and the requests it sends. The factory returns a general client pointer, so the
// tests cast it down to the expected family before reading fields; a Zhipu client's settings are
// read through inner, which has the OpenAI client's fields. Tests with an HttpServer queue their
// replies before calling, then read the recorded requests by index. Bad settings are expected to
// throw from the factory call itself, before any request is made.
const char* kChatAnswer = R"({"id":"z1","object":"chat.completion","model":"glm-4",)"
                          R"("choices":[{"message":{"content":"ni hao"},"finish_reason":"stop"}],"usage":{}})";

// Matching is exact and case-sensitive: "claude" gives the Anthropic client, while "Claude" falls
// through to the OpenAI-compatible one, as do unknown names and the empty string. The provider
// name stays as configured, except that "glm" and "bigmodel" both become "zhipu".
TEST(Factory, ProviderTextSelectsTheFamily) {
  struct Case {
    std::string provider;
    std::string family;  // anthropic, openai, zhipu
    std::string provider_name;
    // True just for names that reach the OpenAI client by fallback; "openai" and "gpt" select it
    // by name and log nothing.
    bool logged;
  };
  const std::vector<Case> cases = {
      {"anthropic", "anthropic", "anthropic", false}, {"claude", "anthropic", "claude", false},
      {"openai", "openai", "openai", false},          {"gpt", "openai", "gpt", false},
      {"zhipu", "zhipu", "zhipu", false},             {"glm", "zhipu", "zhipu", false},
      {"bigmodel", "zhipu", "zhipu", false},          {"Claude", "openai", "Claude", true},
      {"OpenAI", "openai", "OpenAI", true},           {"", "openai", "", true},
      {"deepseek", "openai", "deepseek", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // A fresh capture for each row, in place before the client is made, keeps one row's message
    // from satisfying the next.
    testing::LogCapture logs(Level::Info);
    auto client = llm::create_client_with_config(LlmConfig(c.provider, "m", "k"));
    if (c.family == "anthropic") {
      auto* a = dynamic_cast<llm::AnthropicClient*>(client.get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->provider_name, c.provider_name);
    } else if (c.family == "zhipu") {
      auto* z = dynamic_cast<llm::ZhipuClient*>(client.get());
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(z->inner.provider_name, "zhipu");
    } else {
      auto* o = dynamic_cast<llm::OpenAiClient*>(client.get());
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->provider_name, c.provider_name);
    }
    EXPECT_EQ(logs.contains(Level::Info, "Using OpenAI-compatible client for provider '" + c.provider + "'"), c.logged);
  }
}

// The provider refuses max_tokens at or under the thinking budget: without a
// limit of its own the request gets the usual room above the budget; a
// configured limit under it is refused when the client is made.
TEST(Factory, ThinkingBudgetAndMaxTokens) {
  struct Case {
    std::optional<std::uint64_t> budget, max_tokens;
    std::optional<std::uint64_t> sent;  // nothing: refused
  };
  // With no budget the default limit is 8192; with a budget of 16000 it is 16000 + 8192 = 24192.
  // The pair 16001 and 16000 pins the boundary: one token above the budget passes, an equal limit
  // is refused.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 8192}, {std::nullopt, 100, 100}, {16000, std::nullopt, 24192},
      {16000, 32000, 32000},              {16000, 16001, 16001},    {16000, 16000, std::nullopt},
      {16000, 8192, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.budget.value_or(0) << " / " << c.max_tokens.value_or(0));
    LlmConfig config("anthropic", "claude-deep", "key");
    config.thinking_budget = c.budget;
    config.max_tokens = c.max_tokens;
    // A refused row must set both budget and max_tokens, because the expected message dereferences
    // both.
    if (!c.sent) {
      try {
        llm::create_client_with_config(config);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Config);
        EXPECT_EQ(std::string(e.what()), fmt::format("thinking_budget ({}) must be less than max_tokens ({}) of model "
                                                     "'claude-deep': lower thinking_budget or raise the model's "
                                                     "limit.output",
                                                     *c.budget, *c.max_tokens));
      }
      continue;
    }
    auto a = std::dynamic_pointer_cast<llm::AnthropicClient>(llm::create_client_with_config(config));
    EXPECT_EQ(a->max_tokens, *c.sent);
  }
  // Other families take no thinking budget and keep their limit.
  LlmConfig openai("openai", "gpt", "key");
  // A budget of 16000 over a limit of 100 would be refused for Anthropic; here the client is built
  // and the 100 stays.
  openai.thinking_budget = 16000;
  openai.max_tokens = 100;
  EXPECT_EQ(std::dynamic_pointer_cast<llm::OpenAiClient>(llm::create_client_with_config(openai))->max_tokens, 100u);
}

// One base config is copied and varied for each family, so a setting that differs between the
// clients comes from the family or from the fields changed in the copy.
TEST(Factory, SettingsOfEachFamily) {
  LlmConfig base("anthropic", "claude-x", "key");
  base.temperature = 0.5f;
  base.thinking_budget = 1024;
  base.headers = {{"x-team", "t"}};
  retry::RetryConfig policy;
  policy.max_retries = 7;
  base.retry_config = policy;

  auto a = std::dynamic_pointer_cast<llm::AnthropicClient>(
      llm::create_client_with_config(base.with_base_url("https://proxy.example/v1/")));
  // The trailing "/v1/" is cut from the configured URL, leaving just the host part as the base.
  EXPECT_EQ(a->base_url, "https://proxy.example");
  EXPECT_EQ(a->max_tokens, 1024u + 8192u);  // no max_tokens of its own: room above the budget
  EXPECT_EQ(a->temperature, 0.5f);
  EXPECT_EQ(a->thinking_budget, 1024u);
  EXPECT_EQ(a->retry_config.max_retries, 7u);
  EXPECT_EQ(a->api_key, "key");
  EXPECT_EQ(a->model, "claude-x");

  LlmConfig oc = base;
  oc.provider = "openai";
  oc.max_tokens = 321;
  auto o = std::dynamic_pointer_cast<llm::OpenAiClient>(llm::create_client_with_config(oc.with_base_url("http://h/v1")));
  // The "/v1" appears once, although both the configured URL and the request path have it.
  EXPECT_EQ(o->chat_url(), "http://h/v1/chat/completions");
  EXPECT_EQ(o->max_tokens, 321u);
  EXPECT_EQ(o->custom_headers, (std::map<std::string, std::string>{{"x-team", "t"}}));
  EXPECT_EQ(o->retry_config.max_retries, 7u);

  // oc still has no base URL here: with_base_url above left it unchanged, which is why o2 ends up
  // with the public default address.
  oc.max_tokens.reset();
  oc.disable_temperature = true;
  oc.retry_config.reset();
  auto o2 = std::dynamic_pointer_cast<llm::OpenAiClient>(llm::create_client_with_config(oc));
  // The copied temperature of 0.5 is still set in oc; disable_temperature wins over it.
  EXPECT_FALSE(o2->temperature);
  EXPECT_FALSE(o2->max_tokens);
  EXPECT_EQ(o2->retry_config, retry::RetryConfig{});
  EXPECT_EQ(o2->base_url, "https://api.openai.com");

  // Copied from base rather than oc, so temperature is not disabled and 0.5 is expected below.
  LlmConfig zc = base;
  zc.provider = "glm";
  zc.max_tokens = 99;
  auto z = std::dynamic_pointer_cast<llm::ZhipuClient>(llm::create_client_with_config(zc.with_base_url("https://z.example/v1")));
  EXPECT_EQ(z->inner.chat_url(), "https://z.example/api/paas/v4/chat/completions");
  EXPECT_EQ(z->inner.max_tokens, 99u);
  EXPECT_EQ(z->inner.temperature, 0.5f);
  // The x-team header in the config reaches the OpenAI client above but not the Zhipu one.
  EXPECT_TRUE(z->inner.custom_headers.empty());

  // Each call gives a client with a transport of its own.
  auto a2 = std::dynamic_pointer_cast<llm::AnthropicClient>(llm::create_client_with_config(base));
  EXPECT_NE(a->http, a2->http);
}

TEST(Factory, SessionHeader) {
  // Takes the config by value, so forcing the provider to "openai", whose client exposes
  // custom_headers, leaves the caller's config alone.
  auto headers_of = [](LlmConfig c) {
    c.provider = "openai";
    return std::dynamic_pointer_cast<llm::OpenAiClient>(llm::create_client_with_config(c))->custom_headers;
  };
  LlmConfig c("openai", "m", "k");
  c.headers = {{"x-session-id", "old"}, {"X-Session-Id", "other"}};
  // The session id replaces the header with exactly the same spelling, "old" becoming "s1"; the
  // key that differs in case is a separate map entry and keeps "other".
  EXPECT_EQ(headers_of(c.with_session_id("s1").with_session_id_header("x-session-id")),
            (std::map<std::string, std::string>{{"X-Session-Id", "other"}, {"x-session-id", "s1"}}));
  // The header needs both parts: an id without a header name, or a name without an id, adds
  // nothing.
  EXPECT_EQ(headers_of(LlmConfig("openai", "m", "k").with_session_id("s1")).size(), 0u);
  EXPECT_EQ(headers_of(LlmConfig("openai", "m", "k").with_session_id_header("x-s")).size(), 0u);
  // with_headers replaces the whole map instead of merging, so neither session header remains.
  EXPECT_EQ(c.with_headers({{"a", "1"}}).headers, (std::map<std::string, std::string>{{"a", "1"}}));
}

// Both clients share one server, so replies and request indexes follow call order: the Zhipu
// client takes the first and third replies, the gateway client the second.
TEST(Factory, ClientsWorkAgainstTheirEndpoints) {
  HttpServer server;
  server.enqueue(Reply::json(200, kChatAnswer));
  server.enqueue(Reply::json(200, kChatAnswer));
  server.enqueue(Reply::json(400, "bad"));
  LlmConfig c("bigmodel", "glm-4", "zk");
  c.temperature = 0.25f;
  c.disable_temperature = true;
  auto client = llm::create_client_with_config(c.with_base_url(server.url() + "/v1"));
  auto r = llm_test::complete(*client, {Message::user("hi")}, std::nullopt, {});
  EXPECT_EQ(r.text(), "ni hao");
  EXPECT_EQ(r.meta->provider, "zhipu");
  EXPECT_EQ(r.meta->request_url, server.url() + "/api/paas/v4/chat/completions");
  auto req = server.request(0);
  EXPECT_EQ(req.target, "/api/paas/v4/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer zk");
  // The body is searched for the key itself, since a disabled temperature must be left out, not
  // sent as 0.25 or null.
  EXPECT_EQ(req.body.find("temperature"), std::string::npos);

  LlmConfig s("my-gateway", "model-x", "gk");
  s.session_id = "sess-9";
  s.session_id_header = "x-session";
  auto gw = llm::create_client_with_config(s.with_base_url(server.url()));
  EXPECT_EQ(llm_test::complete(*gw, {Message::user("hi")}, std::nullopt, {}).meta->provider, "my-gateway");
  EXPECT_EQ(server.request(1).header("x-session"), "sess-9");
  EXPECT_EQ(server.request(1).target, "/v1/chat/completions");

  try {
    llm_test::complete(*client, {Message::user("hi")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    // The error text says "OpenAI" even for the Zhipu client, while the URL in it shows the Zhipu
    // path.
    EXPECT_EQ(e.message(), "OpenAI API error at " + server.url() + "/api/paas/v4/chat/completions (400 Bad Request): bad");
  }
}

TEST(Zhipu, PresetOfTheOpenAiClient) {
  llm::ZhipuClient z("k", "glm-4");
  EXPECT_EQ(z.inner.provider_name, "zhipu");
  EXPECT_EQ(z.inner.chat_url(), "https://open.bigmodel.cn/api/paas/v4/chat/completions");
  EXPECT_FALSE(z.inner.temperature);
  EXPECT_FALSE(z.inner.max_tokens);
  EXPECT_TRUE(z.inner.custom_headers.empty());

  HttpServer server;
  server.enqueue(Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n", "data: [DONE]\n\n"}));
  // Fields are assigned directly here, without the factory, so the URL is passed through
  // normalize_base_url by hand.
  z.inner.base_url = llm::normalize_base_url(server.url());
  z.inner.http = llm_test::test_transport();
  auto got = llm_test::stream_all(z, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(got.trace, (std::vector<std::string>{"text:hi", "done"}));
  EXPECT_EQ(got.done->meta->provider, "zhipu");
}

// The variable has to be set before the client is made, because the proxy URL is checked during
// construction. The outer error is general; the offending variable's value is found in its cause.
TEST(Factory, ABrokenProxyVariableFailsConstruction) {
  llm_test::ProxyEnv env;
  env.set("https_proxy", "http://[broken");
  try {
    llm::create_client_with_config(LlmConfig("anthropic", "m", "k"));
    FAIL() << "built";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to build default HTTP client");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "Invalid HTTPS proxy URL: http://[broken");
  }
}

}  // namespace
}  // namespace zuv
