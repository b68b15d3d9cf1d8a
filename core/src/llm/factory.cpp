/*
 * Builds the client for one LlmConfig, picking its class by exact, case-sensitive comparison of
 * the provider text. Retry policy and headers are prepared first, then the chosen branch writes
 * its settings onto a fresh client and returns it. For Anthropic the token limit is settled on the
 * way and may throw. default_request_url repeats the provider comparison, so a new alias has to be
 * added in both functions.
 */
#include "llm/factory.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "llm/internal/zhipu.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace zuv::llm {

namespace {

constexpr std::string_view kFactoryLog = "zuv::llm::factory";

// disable_temperature wins over a configured value; nullopt means no temperature is set on the
// client.
std::optional<float> effective_temperature(const LlmConfig& c) {
  if (c.disable_temperature) return std::nullopt;
  return c.temperature;
}

// The provider refuses a request whose max_tokens is not above the thinking
// budget. Without a limit of the configuration's own, the answer keeps the
// client's usual room beside the budget; a configured limit is the user's
// and is not overridden: it is refused here, before any request.
std::uint64_t anthropic_max_tokens(const LlmConfig& c, std::uint64_t answer_room) {
  if (!c.thinking_budget) return c.max_tokens.value_or(answer_room);
  const std::uint64_t budget = *c.thinking_budget;
  // With a budget of 4096 and room for 8192 the limit is 12288. The comparison comes before the
  // addition, so a huge budget yields UINT64_MAX instead of wrapping round to a small limit.
  if (!c.max_tokens)
    return budget > UINT64_MAX - answer_room ? UINT64_MAX : budget + answer_room;
  // Equal values are refused too: 8192 against a budget of 8192 throws, 8193 passes.
  if (*c.max_tokens <= budget)
    throw Error(ErrorKind::Config,
                fmt::format("thinking_budget ({}) must be less than max_tokens ({}) of model '{}': lower "
                            "thinking_budget or raise the model's limit.output",
                            budget, *c.max_tokens, c.model));
  return *c.max_tokens;
}

}  // namespace

std::string default_request_url(std::string_view provider) {
  if (provider == "anthropic" || provider == "claude") return join_url(AnthropicClient::kDefaultBaseUrl, "/v1/messages");
  if (provider == "zhipu" || provider == "glm" || provider == "bigmodel")
    return join_url(ZhipuClient::kDefaultBaseUrl, ZhipuClient::kChatPath);
  return join_url(OpenAiClient::kDefaultBaseUrl, OpenAiClient::kDefaultPath);
}

std::shared_ptr<LlmClient> create_client_with_config(LlmConfig config) {
  retry::RetryConfig policy = config.retry_config.value_or(retry::RetryConfig{});
  std::map<std::string, std::string> headers = config.headers;
  // Needs both the header name and the id; the session id replaces a configured header of the same
  // name.
  if (config.session_id_header && config.session_id) headers[*config.session_id_header] = *config.session_id;
  const std::string& p = config.provider;

  if (p == "anthropic" || p == "claude") {
    auto c = std::make_shared<AnthropicClient>(config.api_key, config.model);
    c->provider_name = p;
    c->retry_config = policy;
    if (config.base_url) c->base_url = normalize_base_url(*config.base_url);  // as with_base_url
    c->temperature = effective_temperature(config);
    // The client's own max_tokens is read as the answer room before the result overwrites it.
    c->max_tokens = anthropic_max_tokens(config, c->max_tokens);
    c->thinking_budget = config.thinking_budget;
    return c;
  }
  if (p == "zhipu" || p == "glm" || p == "bigmodel") {
    auto c = std::make_shared<ZhipuClient>(config.api_key, config.model);
    c->inner.retry_config = policy;
    if (config.base_url) c->inner.base_url = normalize_base_url(*config.base_url);  // the Zhipu path stays
    c->inner.temperature = effective_temperature(config);
    c->inner.max_tokens = config.max_tokens;
    return c;
  }
  // An unknown provider is not an error: it is logged and served by the client below under its own
  // name.
  if (p != "openai" && p != "gpt")
    platform::log::info(kFactoryLog, fmt::format("Using OpenAI-compatible client for provider '{}'", p));
  auto c = std::make_shared<OpenAiClient>(config.api_key, config.model);
  c->provider_name = p;
  c->retry_config = policy;
  if (config.base_url) c->base_url = normalize_base_url(*config.base_url);  // as with_base_url
  if (!headers.empty()) c->custom_headers = std::move(headers);
  c->temperature = effective_temperature(config);
  c->max_tokens = config.max_tokens;
  return c;
}

}  // namespace zuv::llm
