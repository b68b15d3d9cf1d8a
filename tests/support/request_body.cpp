/*
 * Searches the messages from the end for user text; a user message whose blocks hold none, such as
 * one of tool results only, is passed over.
 */
#include "support/request_body.hpp"

namespace zuv::testing {

std::string last_user_text(const Value& body) {
  const Value& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] != "user") continue;
    const Value& content = (*it)["content"];
    if (content.is_string()) return content.get<std::string>();
    for (const Value& block : content)
      if (block.value("type", "") == "text") return block["text"].get<std::string>();
  }
  return "";
}

}  // namespace zuv::testing
