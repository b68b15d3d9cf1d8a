#pragma once
// Turns one LlmConfig into a ready provider client.
#include <memory>
#include <string>
#include <string_view>

#include "llm/llm.hpp"
#include "llm/llm_config.hpp"

namespace zuv::llm {

// "anthropic"/"claude": Anthropic; "zhipu"/"glm"/"bigmodel": Zhipu; any other
// text (compared exactly): OpenAI-compatible. Every call gives a new client
// with its own transport. Anthropic with a thinking budget: max_tokens, when
// the config sets none, is the budget plus the client's usual 8192. Throws
// zuv::Error when that transport cannot be built ("failed to build default
// HTTP client"), and a Config error when the config's max_tokens is not above
// its thinking budget (the provider would refuse every request).
std::shared_ptr<LlmClient> create_client_with_config(LlmConfig config);

// Where the client of `provider` posts when no base_url is configured.
std::string default_request_url(std::string_view provider);

}  // namespace zuv::llm
