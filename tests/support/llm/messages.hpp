#pragma once
// Conversation messages built in one expression for tests.
#include <optional>
#include <string>
#include <vector>

#include "llm/types.hpp"

namespace zuv::testing {

// A message of any role with these blocks (and reasoning text, if given).
llm::Message message_of(std::string role, std::vector<llm::ContentBlock> blocks,
                        std::optional<std::string> reasoning = std::nullopt);

}  // namespace zuv::testing
