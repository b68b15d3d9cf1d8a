// Saving the session to its store and the direct tool calls on its workspace.
#include <chrono>

#include <fmt/format.h>

#include "base/base.hpp"
#include "llm/request_body.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "session/internal/save_writer.hpp"
#include "session/internal/session_internal.hpp"
#include "session/store.hpp"
#include "tools/executor.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::session {

namespace log = platform::log;
using detail::kLogTarget;

void AgentSession::save() {
  if (!session_store_ && !session_store_error_) return;
  save_writer().write_now([this] { return history_snapshot(); });
}

SaveWriter& AgentSession::save_writer() {
  std::call_once(save_writer_once_, [this] {
    // What a saved record holds besides the messages is fixed for the
    // session, so it is made once and only the messages change per write.
    conversation::SessionData base;
    const agent::AgentConfig& config = this->config();
    base.id = session_id_;
    base.config.name = "";
    base.config.workspace = workspace_.string();
    base.config.system_prompt = config.prompt_slots.build();
    base.config.max_context_length = 200000;
    base.config.auto_compact = false;
    base.config.auto_compact_threshold = 0.8f;
    base.config.storage_type = config::StorageBackend::File;
    base.config.planning_mode = config.planning_mode;
    base.config.goal_tracking = config.goal_tracking;
    base.state = conversation::SessionState::Active;
    base.context_usage = conversation::ContextUsage{0, 200000, 0.0f, 0};
    base.total_usage = llm::TokenUsage{};
    base.total_cost = 0.0;
    base.tool_names = conversation::SessionData::tool_names_from_definitions(config.tools);
    base.thinking_enabled = false;
    // The writes are one at a time, so the record and the kept message
    // texts are the write function's own; the messages are the shared
    // history handed over, never copied.
    auto write = [head = std::move(base), store = session_store_, store_error = session_store_error_,
                  texts = std::make_unique<llm::detail::MessageTexts>()](
                     const llm::History& messages) mutable {
      if (!store) throw CodeError::internal(*store_error);
      const auto now = static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      head.created_at = now;
      head.updated_at = now;
      try {
        store->save_parts(head, messages, *texts);
      } catch (const platform::ThreadExit&) {
        throw;
      } catch (...) {
        throw CodeError::from_current();
      }
      log::debug(kLogTarget, fmt::format("Session {} saved", head.id));
    };
    save_writer_ = std::make_unique<SaveWriter>(session_id_, std::move(write));
  });
  return *save_writer_;
}

platform::Async<ToolCallResult> AgentSession::tool(std::string name, Value arguments,
                                                   std::optional<platform::CancellationToken> cancel) const {
  const agent::LoopParts& parts = *loop_parts_;
  tools::ToolResult r;
  try {
    if (cancel) {
      tools::ToolContext context = parts.tool_context;
      context.cancel = std::move(cancel);
      r = co_await parts.tool_executor->execute_with_context(name, arguments, context);
    } else {
      r = co_await parts.tool_executor->execute_with_context(name, arguments, parts.tool_context);
    }
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    throw CodeError::from_current();
  }
  co_return ToolCallResult{name, std::move(r.output), r.exit_code, std::move(r.metadata)};
}

}  // namespace zuv::session
