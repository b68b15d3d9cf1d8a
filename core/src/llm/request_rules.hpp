#pragma once
// What the providers refuse in a conversation, found before any request: a
// conversation handed in by a caller is checked here, so that a request the
// provider would answer 400 (again and again, through the retries) is never
// sent. The request bodies repair what can be repaired without loss (results
// of one turn split over messages or behind other blocks, blank text beside
// other blocks, empty answers); what is found here cannot be.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace zuv::llm {

// The rules a client's requests must follow.
enum class WireRules { Anthropic, OpenAi };

std::string_view wire_rules_name(WireRules rules);

struct RequestFault {
  std::size_t index = 0;  // of the message in the request's list (the prompt's: after the history)
  std::string rule;
  WireRules provider = WireRules::OpenAi;

  // "message {index}: {rule} ({provider} refuses such a request)"
  std::string text() const;
};

// The first fault of the conversation that a run would send: `history`, then
// the new user message of `prompt` with `attachments` (images first).
std::optional<RequestFault> find_request_fault(std::span<const Message> history, std::string_view prompt,
                                               std::span<const Attachment> attachments, WireRules rules);

// ---- the tool list ----

// What OpenAI takes of a tool list: descriptions of at most 1,024 characters
// (the chat-completions body shortens longer ones) and at most 128 tools.
inline constexpr std::size_t kOpenAiToolDescriptionLimit = 1024;
inline constexpr std::size_t kOpenAiToolLimit = 128;

// Warns on standard error ("zuv-code: ...") when `count` tools are more than
// a provider of `rules` takes; such requests still go as they are, since
// other servers of those rules take more. For the places that assemble a
// tool list.
void warn_tool_count(std::size_t count, WireRules rules);

// ---- the turns of tool calls, as both the check and the request bodies see them ----

// The ids the message calls (its tool_use blocks), in call order; none for
// a message that is not the assistant's.
std::vector<std::string_view> call_ids(const Message& m);

// The user messages from `first` on that answer calls `ids`: each holds at
// least one tool result and only results of those calls. `end` is one past
// the last; `in_order` tells that the results, message by message, follow the
// calls' order without repeating one; `results_only` that the messages hold
// tool results alone.
struct ResultGroup {
  std::size_t end = 0;
  bool in_order = true;
  bool results_only = true;
};
ResultGroup result_group(const std::vector<const Message*>& list, std::size_t first,
                         const std::vector<std::string_view>& ids);

// Position of `id` among `ids`, or -1.
std::ptrdiff_t call_position(const std::vector<std::string_view>& ids, std::string_view id);

// A user message made of tool results alone.
bool is_results_only(const Message& m);

}  // namespace zuv::llm
