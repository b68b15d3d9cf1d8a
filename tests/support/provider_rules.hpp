#pragma once
// The rules by which the providers' APIs refuse a request body (400), as
// their public references and error texts give them, for loopback model
// servers to check every request against: roles and their order,
// tool_use/tool_result adjacency and completeness both ways, tool results
// first in their message, non-empty text and content, unique tool ids, tool
// names and object schemas at the top level, max_tokens above the thinking
// budget, images (media type, the bytes' own format, size), tool ids by the
// Messages API's pattern, error results with content that is not blank, tool
// blocks only beside tool definitions, object tool inputs, at most 128 tools
// and descriptions of at most 1,024 characters for chat completions; and, for a strict
// server, message keys the chat-completions reference does not name. Kept
// apart from the client code it checks.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace zuv::testing {

enum class ModelApi { Messages, ChatCompletions };

// The API a request path is for: ".../v1/messages" or ".../chat/completions".
std::optional<ModelApi> model_api_of(std::string_view path);

// How a server reads a body beyond the rules every one of them keeps.
struct RuleOptions {
  bool strict = false;  // refuses message keys the reference does not name
};

// The first rule the body breaks, in the provider's words; nothing for a
// body the provider would take.
std::optional<std::string> request_fault(ModelApi api, const Value& body, RuleOptions options = {});

// The provider's 400 body for such a fault.
std::string refusal_body(ModelApi api, const std::string& fault);

}  // namespace zuv::testing
