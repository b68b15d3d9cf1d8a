#pragma once
// The provider-neutral settings of one LLM client: built by model resolution,
// consumed by the client factory (llm/factory.hpp), with the policy of the
// retry loop (llm/internal/retry.hpp) that every request runs under.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuv::retry {

struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  std::vector<std::uint16_t> retryable_status_codes{429, 500, 502, 503, 529};

  bool is_retryable_status(std::uint16_t status) const;
  // Seconds as a decimal number, accepted when > 0 and <= 300; the HTTP-date form is not.
  static std::optional<std::chrono::nanoseconds> parse_retry_after(const std::optional<std::string>& header);

  bool operator==(const RetryConfig&) const = default;
};

}  // namespace zuv::retry

namespace zuv::llm {

struct LlmConfig {
  std::string provider;  // selects the client family
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;
  std::map<std::string, std::string> headers;  // extra request headers (OpenAI-compatible family)
  std::optional<std::string> session_id_header;
  std::optional<std::string> session_id;
  std::optional<retry::RetryConfig> retry_config;  // none: the default policy
  std::optional<float> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> thinking_budget;  // Anthropic only
  bool disable_temperature = false;              // when true no temperature is ever set

  LlmConfig() = default;
  LlmConfig(std::string provider_, std::string model_, std::string api_key_)
      : provider(std::move(provider_)), model(std::move(model_)), api_key(std::move(api_key_)) {}

  // Each builder sets one field (replacing an earlier value) and gives the config back.
  LlmConfig with_base_url(std::string url) const {
    LlmConfig c = *this;
    c.base_url = std::move(url);
    return c;
  }
  LlmConfig with_session_id(std::string id) const {
    LlmConfig c = *this;
    c.session_id = std::move(id);
    return c;
  }
  LlmConfig with_session_id_header(std::string name) const {
    LlmConfig c = *this;
    c.session_id_header = std::move(name);
    return c;
  }
  // Replaces the whole map; earlier entries are dropped, not merged.
  LlmConfig with_headers(std::map<std::string, std::string> h) const {
    LlmConfig c = *this;
    c.headers = std::move(h);
    return c;
  }

  bool operator==(const LlmConfig&) const = default;
};

}  // namespace zuv::llm
