/*
 * Builds a message by moving the role, blocks and optional reasoning text into a
 * default-constructed llm::Message.
 */
#include "support/llm/messages.hpp"

namespace zuv::testing {

llm::Message message_of(std::string role, std::vector<llm::ContentBlock> blocks, std::optional<std::string> reasoning) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  m.reasoning_content = std::move(reasoning);
  return m;
}

}  // namespace zuv::testing
