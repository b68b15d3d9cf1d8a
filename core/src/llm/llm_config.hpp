#pragma once
// The provider-neutral settings of one LLM client: which provider family,
// model and key, and the optional overrides the client factory applies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "retry.hpp"

namespace zuv::llm {

struct LlmConfig {
  std::string provider;  // selects the client family
  std::string model;     // sent to the API
  std::string api_key;
  std::optional<std::string> base_url;       // replaces the client's default endpoint base
  std::map<std::string, std::string> headers;  // extra request headers
  std::optional<std::string> session_id_header;  // name of the header carrying the session id
  std::optional<std::string> session_id;
  std::optional<retry::RetryConfig> retry_config;  // none: the defaults
  std::optional<float> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> thinking_budget;  // Anthropic only
  bool disable_temperature = false;  // when true no temperature is ever set

  LlmConfig() = default;
  LlmConfig(std::string provider_name, std::string model_id, std::string key)
      : provider(std::move(provider_name)), model(std::move(model_id)), api_key(std::move(key)) {}

  // Each builder sets one field (replacing an earlier value) and gives the config back.
  LlmConfig with_base_url(std::string url) && {
    base_url = std::move(url);
    return std::move(*this);
  }
  LlmConfig with_base_url(std::string url) const& { return LlmConfig(*this).with_base_url(std::move(url)); }

  LlmConfig with_session_id(std::string id) && {
    session_id = std::move(id);
    return std::move(*this);
  }
  LlmConfig with_session_id(std::string id) const& { return LlmConfig(*this).with_session_id(std::move(id)); }

  LlmConfig with_session_id_header(std::string name) && {
    session_id_header = std::move(name);
    return std::move(*this);
  }
  LlmConfig with_session_id_header(std::string name) const& {
    return LlmConfig(*this).with_session_id_header(std::move(name));
  }

  // Replaces the whole header map (earlier entries are dropped, not merged).
  LlmConfig with_headers(std::map<std::string, std::string> h) && {
    headers = std::move(h);
    return std::move(*this);
  }
  LlmConfig with_headers(std::map<std::string, std::string> h) const& {
    return LlmConfig(*this).with_headers(std::move(h));
  }

  bool operator==(const LlmConfig&) const = default;
};

}  // namespace zuv::llm
