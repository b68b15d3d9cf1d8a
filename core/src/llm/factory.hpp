#pragma once
// Turns one LlmConfig into a ready provider client.
#include <memory>

#include "llm/client.hpp"
#include "llm/llm_config.hpp"

namespace zuv::llm {

// "anthropic"/"claude": Anthropic; "zhipu"/"glm"/"bigmodel": Zhipu; any other
// text (compared exactly): OpenAI-compatible. Every call gives a new client
// with its own transport. Throws zuv::Error only when that transport cannot
// be built ("failed to build default HTTP client").
std::shared_ptr<LlmClient> create_client_with_config(LlmConfig config);

}  // namespace zuv::llm
