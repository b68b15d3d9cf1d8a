#pragma once
// Shrinking a long conversation: old tool outputs replaced by a marker once
// they exceed a token budget, and the middle of a long history summarised by
// the model. Both leave their input untouched and return a new list, or
// nothing when there is nothing to do; the caller decides what to adopt.
//
// Module conversation: the shrinking of a long history: pruning and summaries.
// May use: llm, prompts, platform and common.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.hpp"
#include "platform/async.hpp"

namespace zuv::llm {
class LlmClient;
}

namespace zuv::conversation {

inline constexpr std::size_t CHARS_PER_TOKEN = 4;
inline constexpr std::size_t PRUNE_PROTECT_TOKENS = 40000;
inline constexpr std::size_t PRUNE_MINIMUM_SAVING = 20000;
inline constexpr std::size_t COMPACTION_THRESHOLD = 30;  // longest history left whole
inline constexpr std::size_t COMPACTION_KEEP_START = 2;
inline constexpr std::size_t COMPACTION_KEEP_END = 20;

extern const std::string_view PRUNED_OUTPUT_MARKER;
extern const std::string_view SUMMARY_PREFIX;
extern const std::string_view SUMMARY_TEMPLATE;  // one placeholder: {conversation}

// Replaces every tool output older than the newest 40000 estimated tokens of
// outputs by the marker, when that saves at least 20000 tokens; nothing
// otherwise. Never fails.
std::optional<std::vector<llm::Message>> prune_tool_outputs(const llm::History& messages);

// Histories of 30 messages or fewer: nothing. Longer ones: the first 2
// messages, one user message holding the model's summary of the middle, and
// the last 20. A cut point that would part a tool call from its result moves
// outward (the head cut towards the start, the tail cut towards the end) until
// no pair straddles it, so the summary takes both halves of the pair. One non-streamed call on `client`; throws
// zuv::Error "Failed to generate conversation summary" with the client's
// error as cause. `session_id` serves only the log messages. Awaited:
// `messages` and `client` must outlive the await.
platform::Async<std::optional<std::vector<llm::Message>>> compact_messages(std::string session_id,
                                                                           const llm::History& messages,
                                                                           llm::LlmClient& client);

}  // namespace zuv::conversation
