#pragma once
// The provider-neutral settings of one LLM client: built by model resolution,
// consumed by the client factory (llm/factory.hpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "llm/internal/retry.hpp"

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
