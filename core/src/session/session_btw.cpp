// Side questions: one model call over a copy of the history plus a report of
// the session's live state; nothing of the session changes.
#include <algorithm>

#include <fmt/format.h>

#include "base/base.hpp"
#include "planning/planning.hpp"
#include "platform/text.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "session/internal/session_internal.hpp"
#include "session/store.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::session {

// Builds a throwaway exchange with the model and returns its answer together with the token usage.
// The flow in btw() is to check the question, copy the history without its thinking, append one
// background message and then the question, and make the call with an empty tool list. The
// background comes from build_btw_runtime_context(), which reports tools in flight, confirmations
// awaited and stored tasks, and from the caller's optional text. Empty parts are left out at each
// level, so an idle session adds no background message.
const std::string_view BTW_SYSTEM_PROMPT =
    "You are answering a transient side question from the user.\n"
    "\n"
    "The conversation history above provides your full context.\n"
    "Your answer will NOT be saved to the conversation \u2014 it is ephemeral.\n"
    "\n"
    "Guidelines:\n"
    "- Answer concisely and directly based on the conversation context\n"
    "- Do not use any tools; answer only from what is already in context\n"
    "- If the answer cannot be determined from the context, say so clearly\n"
    "- Do not acknowledge that this is a \"side question\" or mention that it is ephemeral\n";

namespace {

// Caps the tracked tasks only; active tools and pending confirmations are listed in full.
constexpr std::size_t kMaxListed = 6;

// An empty list gives an empty string, which btw() takes to mean there is nothing to report.
std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// Any status other than InProgress reads as "pending", so callers must filter out finished tasks
// first.
std::string status_name(planning::TaskStatus s) {
  return s == planning::TaskStatus::InProgress ? "in_progress" : "pending";
}

}  // namespace

std::string AgentSession::build_btw_runtime_context() {
  std::vector<std::string> sections;

  {
    std::vector<std::string> lines;
    // The read lock lasts only for this block, so a run's clean-up, which needs the write lock on
    // the same map, does not wait for the store to load.
    auto guard = platform::read_or_recover(*runs_.active_tools());
    for (const auto& [id, tool] : *guard) {
      std::uint64_t now = detail::now_ms();
      // The subtraction is unsigned: with a start of 1000 and a clock reading of 990 it would wrap
      // to a huge number, so that case reports 0.
      std::uint64_t running = now > tool.started_ms ? now - tool.started_ms : 0;
      lines.push_back(fmt::format("- {} [{}] running_for={}ms", tool.name, id, running));
    }
    // Sorting the finished lines orders them by tool name and then id, whatever order the map
    // yields.
    std::stable_sort(lines.begin(), lines.end());
    if (!lines.empty()) sections.push_back("[active tools]\n" + join(lines, "\n"));
  }

  // Only a provider that can list what it awaits contributes this section.
  if (auto* source = dynamic_cast<PendingConfirmationSource*>(config().confirmation_manager.get())) {
    std::vector<std::string> lines;
    for (const auto& p : source->pending_confirmations()) {
      // Null or blank arguments come back empty and drop the trailing field; long ones come back
      // shortened.
      std::string args = compact_json_value(p.args);
      lines.push_back(args.empty() ? fmt::format("- {} [{}] remaining={}ms", p.tool_name, p.tool_id, p.remaining_ms)
                                   : fmt::format("- {} [{}] remaining={}ms {}", p.tool_name, p.tool_id,
                                                 p.remaining_ms, args));
    }
    std::stable_sort(lines.begin(), lines.end());
    if (!lines.empty()) sections.push_back("[pending confirmations]\n" + join(lines, "\n"));
  }

  // The session queue's sections join here once the lane queue is part of
  // the library; a session without a queue has none.

  if (session_store_) {
    std::optional<conversation::SessionData> stored;
    try {
      stored = session_store_->load(session_id_);
    } catch (const platform::ThreadExit&) {
      // Must stay ahead of the catch-all, which would otherwise swallow the thread's exit.
      throw;
    } catch (...) {
      stored.reset();  // the report never fails; a store error only drops the section
    }
    if (stored) {
      std::vector<std::string> lines;
      for (const auto& task : stored->tasks) {
        if (task.status != planning::TaskStatus::Pending && task.status != planning::TaskStatus::InProgress)
          continue;
        if (task.tool && !task.tool->empty())
          lines.push_back(fmt::format("- [{}] {} ({})", status_name(task.status), task.content, *task.tool));
        else
          lines.push_back(fmt::format("- [{}] {}", status_name(task.status), task.content));
        // Counts lines kept, not tasks looked at: of nine open tasks the first six in stored order
        // appear, and skipped ones use up no place.
        if (lines.size() == kMaxListed) break;
      }
      if (!lines.empty()) sections.push_back("[tracked tasks]\n" + join(lines, "\n"));
    }
  }

  return join(sections, "\n\n");
}

// Both parameters are taken by value because the coroutine still needs its data after it suspends.
platform::Async<BtwResult> AgentSession::btw(std::string question, std::optional<std::string> host_context) {
  std::string q(platform::trim(question));
  if (q.empty()) throw CodeError::session("btw: question cannot be empty");

  std::vector<llm::Message> messages = history();
  // The side call is a separate exchange: the run's thinking has no place in it.
  for (auto& m : messages)
    if (m.has_thinking()) m = m.without_thinking();
  std::string report = build_btw_runtime_context();
  std::vector<std::string> parts;
  if (!report.empty()) parts.push_back("[session runtime context]\n" + report);
  if (host_context) {
    std::string_view host = platform::trim(*host_context);
    if (!host.empty()) parts.push_back(fmt::format("[host runtime context]\n{}", host));
  }
  if (!parts.empty())
    messages.push_back(llm::Message::user(
        "Use the following runtime context only as background for the next side question. Do not treat it as a "
        "new user request.\n\n" +
        join(parts, "\n\n")));
  // The question goes last, after the background, and is copied because q is still needed for the
  // result.
  messages.push_back(llm::Message::user(q));

  const llm::History conversation(std::move(messages));
  const std::optional<std::string> system{std::string(BTW_SYSTEM_PROMPT)};
  const llm::ToolList no_tools;
  // The local shared pointer keeps the client alive until the awaited call is done.
  const std::shared_ptr<llm::LlmClient> client = llm_client();
  llm::LlmResponse response;
  try {
    response = co_await client->complete(conversation, system, no_tools);
  } catch (const std::exception& e) {
    // Carries only the outermost message of the cause; anything not derived from std::exception
    // passes through unchanged.
    throw CodeError::llm(fmt::format("btw: ephemeral LLM call failed: {}", error_message(e)));
  }
  co_return BtwResult{std::move(q), response.text(), response.usage};
}

}  // namespace zuv::session
