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
  if (!f_.session_store && !f_.session_store_error) return;
  save_writer().write_now([this] { return history_snapshot(); });
}

SaveWriter& AgentSession::save_writer() {
  std::call_once(save_writer_once_, [this] {
    // What a saved record holds besides the messages is fixed for the
    // session, so it is made once and only the messages change per write.
    conversation::SessionData base;
    base.id = f_.session_id;
    base.config.name = "";
    base.config.workspace = f_.workspace.string();
    base.config.system_prompt = f_.config.prompt_slots.build();
    base.config.max_context_length = 200000;
    base.config.auto_compact = false;
    base.config.auto_compact_threshold = 0.8f;
    base.config.storage_type = config::StorageBackend::File;
    base.config.planning_mode = f_.config.planning_mode;
    base.config.goal_tracking = f_.config.goal_tracking;
    base.state = conversation::SessionState::Active;
    base.context_usage = conversation::ContextUsage{0, 200000, 0.0f, 0};
    base.total_usage = llm::TokenUsage{};
    base.total_cost = 0.0;
    base.tool_names = conversation::SessionData::tool_names_from_definitions(f_.config.tools);
    base.thinking_enabled = false;
    // The writes are one at a time, so the record and the kept message
    // texts are the write function's own; the messages are the shared
    // history handed over, never copied.
    auto write = [head = std::move(base), store = f_.session_store, store_error = f_.session_store_error,
                  texts = std::make_shared<llm::detail::MessageTexts>()](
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
    save_writer_ = std::make_unique<SaveWriter>(f_.session_id, std::move(write));
  });
  return *save_writer_;
}

platform::Async<ToolCallResult> AgentSession::run_tool(std::string name, Value arguments,
                                                       std::optional<platform::CancellationToken> cancel) const {
  tools::ToolResult r;
  try {
    if (cancel) {
      tools::ToolContext context = f_.tool_context;
      context.cancel = std::move(cancel);
      r = co_await f_.tool_executor->execute_with_context(name, arguments, context);
    } else {
      r = co_await f_.tool_executor->execute_with_context(name, arguments, f_.tool_context);
    }
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    throw CodeError::from_current();
  }
  co_return ToolCallResult{name, std::move(r.output), r.exit_code, std::move(r.metadata)};
}

namespace {
// One string argument. (Built outside the co_await: GCC 12 mistakes an
// initializer list in an awaited call's arguments.)
Value tool_args(const char* key, std::string value) { return Value{{key, std::move(value)}}; }
}  // namespace

platform::Async<std::string> AgentSession::read_file(std::string path) {
  co_return (co_await run_tool("read", tool_args("file_path", std::move(path)))).output;
}

platform::Async<std::string> AgentSession::bash(std::string command) {
  co_return (co_await run_tool("bash", tool_args("command", std::move(command)))).output;
}

platform::Async<std::vector<std::string>> AgentSession::glob(std::string pattern) {
  const std::string output = (co_await run_tool("glob", tool_args("pattern", std::move(pattern)))).output;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  co_return lines;
}

platform::Async<std::string> AgentSession::grep(std::string pattern) {
  co_return (co_await run_tool("grep", tool_args("pattern", std::move(pattern)))).output;
}

platform::Async<ToolCallResult> AgentSession::tool(std::string name, Value arguments,
                                                   std::optional<platform::CancellationToken> cancel) {
  return run_tool(std::move(name), std::move(arguments), std::move(cancel));
}

}  // namespace zuv::session
