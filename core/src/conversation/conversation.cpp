/*
 * Shortens an agent's message history in two independent ways, with no state kept between calls.
 * Pruning walks the tool results from newest to oldest and swaps those beyond a token budget for a
 * fixed marker, without calling the model. Compaction first picks two cut points and renders the
 * middle into a request, then awaits one model call, and finally rebuilds the list around the
 * returned summary. The plan holds indices into the history, so the messages must not change
 * between planning and rebuilding.
 */
#include "conversation/conversation.hpp"

#include <set>

#include <fmt/format.h>

#include "llm/llm.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "prompts/prompts.hpp"

namespace zuv::conversation {

namespace log = platform::log;

namespace {
constexpr const char* LOG_TARGET = "zuv.session.compaction";
}

// The marker is 60 bytes long, so a later pruning pass counts it as an output of 15 tokens.
const std::string_view PRUNED_OUTPUT_MARKER = "[output pruned \xE2\x80\x94 re-read file or re-run command if needed]";

// The summary is inserted with the user role; this prefix is what tells it apart from something
// the user wrote.
const std::string_view SUMMARY_PREFIX = "[Context Summary: The following is a summary of earlier conversation]\n";

const std::string_view SUMMARY_TEMPLATE =
    "Summarise the conversation below into a compact context block. The summary will\n"
    "replace the older messages so the agent can continue working with full awareness\n"
    "of what has already happened.\n"
    "\n"
    "Requirements:\n"
    "- Keep the summary under 600 words.\n"
    "- Preserve the **original user goal** verbatim in a \"Goal\" section.\n"
    "- List every file that was **read, written, or modified** with a one-line note on\n"
    "  what changed.\n"
    "- List every **shell command** that was run and its outcome (success / error / output\n"
    "  snippet if important).\n"
    "- Note any **errors or failures** encountered and how they were resolved (or that\n"
    "  they are still open).\n"
    "- Note the **current state**: what has been completed and what still needs to be done.\n"
    "- Do NOT include raw file contents or full command output \xE2\x80\x94 only summaries.\n"
    "\n"
    "Output format:\n"
    "\n"
    "## Goal\n"
    "<original user request>\n"
    "\n"
    "## Files Touched\n"
    "- `path/to/file` \xE2\x80\x94 <what was done>\n"
    "\n"
    "## Commands Run\n"
    "- `command` \xE2\x86\x92 <outcome>\n"
    "\n"
    "## Errors / Issues\n"
    "- <error> \xE2\x86\x92 <resolution or status>\n"
    "\n"
    "## Current State\n"
    "<what is done> / <what remains>\n"
    "\n"
    "---\n"
    "\n"
    "Conversation:\n"
    "{conversation}\n";

namespace {

// Only text parts count, joined by newlines. A result made solely of other parts gives an empty
// string, which pruning then skips.
std::string tool_result_text(const llm::ContentBlock::ToolResult& r) {
  if (const auto* t = r.content.as_text()) return *t;
  std::string out;
  bool first = true;
  for (const auto& part : *r.content.as_blocks()) {
    const auto* t = part.as_text();
    if (!t) continue;
    // A flag instead of testing `out` for emptiness: an empty first part still gets its separator.
    if (!first) out += "\n";
    out += t->text;
    first = false;
  }
  return out;
}

// Indices rather than pointers, so that a record found in the input history also locates the block
// in the copy that gets edited.
struct OutputRecord {
  std::size_t message;
  std::size_t block;
  std::size_t tokens;
};

// True when a tool call before `cut` has its result at or after it, or the
// other way round.
bool pair_straddles(const llm::History& messages, std::size_t cut) {
  // Ids are gathered for both directions in one pass, then matched against the messages from `cut`
  // on. A call that has no result anywhere doesn't count as split. With `cut` at 0 or at the end
  // one side is empty and the answer is false, which ends the loops that move a cut.
  std::set<std::string> uses_before, results_before;
  for (std::size_t i = 0; i < cut; ++i)
    for (const auto& b : messages[i].content) {
      if (const auto* u = b.as_tool_use()) uses_before.insert(u->id);
      if (const auto* r = b.as_tool_result()) results_before.insert(r->tool_use_id);
    }
  for (std::size_t i = cut; i < messages.size(); ++i)
    for (const auto& b : messages[i].content) {
      if (const auto* r = b.as_tool_result(); r && uses_before.count(r->tool_use_id)) return true;
      if (const auto* u = b.as_tool_use(); u && results_before.count(u->id)) return true;
    }
  return false;
}

}  // namespace

std::optional<std::vector<llm::Message>> prune_tool_outputs(const llm::History& messages) {
  std::vector<OutputRecord> records;
  std::size_t total = 0;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& blocks = messages[m].content;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto* r = blocks[b].as_tool_result();
      if (!r) continue;
      const std::size_t bytes = tool_result_text(*r).size();
      // Shorter outputs would round down to 0 tokens, and the marker would be longer than the text
      // it replaces.
      if (bytes < CHARS_PER_TOKEN) continue;
      records.push_back({m, b, bytes / CHARS_PER_TOKEN});
      total += bytes / CHARS_PER_TOKEN;
    }
  }
  // At or below the budget the walk below could not mark anything, since each record counts at
  // least one token.
  if (total <= PRUNE_PROTECT_TOKENS) return std::nullopt;

  // The output that crosses the budget is still kept; everything older goes.
  std::size_t kept = 0, pruned = 0;
  std::vector<const OutputRecord*> marked;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // The test comes before the addition. With outputs of 30000, 15000 and 25000 tokens from
    // newest to oldest, the first two are kept (45000 in sum) and the third is marked, saving
    // 25000.
    if (kept < PRUNE_PROTECT_TOKENS) {
      kept += it->tokens;
    } else {
      // The pointer stays valid because `records` no longer grows.
      marked.push_back(&*it);
      pruned += it->tokens;
    }
  }
  if (pruned < PRUNE_MINIMUM_SAVING) return std::nullopt;

  std::vector<llm::Message> out = messages.to_vector();
  for (const auto* rec : marked) {
    // Only the content is replaced. The block and its tool_use_id remain, so the tool call still
    // has its result.
    auto& r = std::get<llm::ContentBlock::ToolResult>(out[rec->message].content[rec->block].value);
    r.content = llm::ToolResultContentField::text(std::string(PRUNED_OUTPUT_MARKER));
  }
  log::info(LOG_TARGET, "Tool output pruning complete",
            {{"pruned_outputs", static_cast<std::uint64_t>(marked.size())},
             {"tokens_saved", static_cast<std::uint64_t>(pruned)}});
  return out;
}

namespace {

// A compaction under way: where the kept ends meet the summarised middle, and
// the request that asks for the summary.
struct Compaction {
  // Messages [0, head) and [tail_start, n) are kept; [head, tail_start) is summarised.
  std::size_t head = 0;
  std::size_t tail_start = 0;
  llm::History request;
};

// Nothing for a history short enough to stay whole.
std::optional<Compaction> plan_compaction(const std::string& session_id, const llm::History& messages) {
  const std::size_t n = messages.size();
  if (n <= COMPACTION_THRESHOLD) {
    log::debug(LOG_TARGET, fmt::format("Session {} has {} messages, no compaction needed (threshold: {})",
                                       session_id, n, COMPACTION_THRESHOLD));
    return std::nullopt;
  }
  log::info(LOG_TARGET, fmt::format("Compacting session {} with {} messages", session_id, n));

  // A tool result without its call (or the reverse) is refused by providers,
  // so no pair may be split between a kept end and the summary.
  Compaction c;
  // If message 1 (counting from 0) holds a call and message 2 its result, a cut at 2 splits them,
  // so head drops to 1.
  c.head = COMPACTION_KEEP_START;
  while (c.head > 0 && pair_straddles(messages, c.head)) --c.head;
  // Past the threshold n is at least 31, so this can't underflow and starts at 11 or later, beyond
  // the head. Both cuts only move outward, so the middle is never empty.
  c.tail_start = n - COMPACTION_KEEP_END;
  while (c.tail_start < n && pair_straddles(messages, c.tail_start)) ++c.tail_start;

  log::debug(LOG_TARGET, fmt::format("Compaction split: {} initial, {} to summarize, {} recent", c.head,
                                     c.tail_start - c.head, n - c.tail_start));

  std::string conversation;
  // Renders each message as "role: text", with a blank line between messages.
  for (std::size_t i = c.head; i < c.tail_start; ++i) {
    if (i > c.head) conversation += "\n\n";
    conversation += messages[i].role;
    conversation += ": ";
    conversation += messages[i].text();
  }
  c.request = llm::History{llm::Message::user(prompts::render(SUMMARY_TEMPLATE, {{"conversation", conversation}}))};
  return c;
}

// The kept ends around the summary.
std::vector<llm::Message> compacted(const llm::History& messages, const Compaction& c, const std::string& summary) {
  const std::size_t n = messages.size();
  log::debug(LOG_TARGET, fmt::format("Generated summary: {} chars", summary.size()));
  std::vector<llm::Message> out;
  // Kept head, one summary, kept tail: 31 messages with unmoved cuts become 2 + 1 + 20 = 23.
  out.reserve(c.head + 1 + (n - c.tail_start));
  for (std::size_t i = 0; i < c.head; ++i) out.push_back(messages[i]);
  out.push_back(llm::Message::user(std::string(SUMMARY_PREFIX) + summary));
  for (std::size_t i = c.tail_start; i < n; ++i) out.push_back(messages[i]);
  log::info(LOG_TARGET, fmt::format("Compaction complete: {} messages -> {} messages", n, out.size()));
  return out;
}

constexpr const char* kSummaryFailed = "Failed to generate conversation summary";

}  // namespace

platform::Async<std::optional<std::vector<llm::Message>>> compact_messages(std::string session_id,
                                                                           const llm::History& messages,
                                                                           llm::LlmClient& client) {
  std::optional<Compaction> c = plan_compaction(session_id, messages);
  if (!c) co_return std::nullopt;
  // Named locals live in the coroutine frame until the awaited call ends, so they remain valid
  // even if it holds references to them.
  const std::optional<std::string> no_system;
  const llm::ToolList no_tools;
  std::string summary;
  // Only the model call is wrapped; an exception from planning or rebuilding reaches the caller
  // unchanged.
  try {
    llm::LlmResponse response = co_await client.complete(c->request, no_system, no_tools);
    summary = response.message.text();
  } catch (const std::exception& e) {
    throw Error::wrap(kSummaryFailed, e);
  }
  co_return compacted(messages, *c, summary);
}

}  // namespace zuv::conversation
