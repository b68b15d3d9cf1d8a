// The run entry of the loop: the task record, the start and end logs and
// the run-level hooks around the turn cycle or the planned run.
#include "agent/call_relay.hpp"
#include "agent/planned_run.hpp"
#include "agent/run_state.hpp"
#include "platform/await.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "skills/skills.hpp"
#include "task/task.hpp"

namespace zuv::agent {

namespace log = platform::log;

// A default config starts with the built-in skills already registered, not with an empty registry.
AgentConfig::AgentConfig() : skill_registry(skills::SkillRegistry::with_builtins()) {}

AgentLoop::AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<tools::ToolExecutor> tool_executor,
                     tools::ToolContext tool_context, AgentConfig config)
    : AgentLoop(std::move(llm_client), std::move(tool_executor), std::move(tool_context),
                std::make_shared<const AgentConfig>(std::move(config))) {}

// The tool list is read through parts_ because config has been moved from by then. Members
// initialise in the order the class declares them, whatever this list says, so parts_ must stay
// declared ahead of tools_. The config is dereferenced here and must not be null.
AgentLoop::AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<tools::ToolExecutor> tool_executor,
                     tools::ToolContext tool_context, std::shared_ptr<const AgentConfig> config)
    : parts_(std::make_shared<const LoopParts>(
          LoopParts{std::move(tool_executor), std::move(tool_context), std::move(config), nullptr, nullptr, nullptr})),
      llm_client_(std::move(llm_client)),
      tools_(parts_->config->tools) {}

// Shares existing parts with other loops but takes its own tool list, which may therefore differ
// from the one in the shared config.
AgentLoop::AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<const LoopParts> parts,
                     llm::ToolList tools)
    : parts_(std::move(parts)), llm_client_(std::move(llm_client)), tools_(std::move(tools)) {}

// The parts may be shared with other loops: the change goes to a copy.
template <class Change>
AgentLoop& AgentLoop::change_parts(Change change) {
  auto parts = std::make_shared<LoopParts>(*parts_);
  change(*parts);
  // Swapped in only after the change succeeded: if it throws, the loop keeps its old parts.
  // Whoever holds the earlier pointer goes on seeing the earlier values.
  parts_ = std::move(parts);
  return *this;
}

AgentLoop& AgentLoop::with_progress_tracker(task::SharedProgressTracker tracker) {
  return change_parts([&](LoopParts& p) { p.progress_tracker = std::move(tracker); });
}

AgentLoop& AgentLoop::with_task_manager(std::shared_ptr<task::TaskManager> manager) {
  return change_parts([&](LoopParts& p) { p.task_manager = std::move(manager); });
}

AgentLoop& AgentLoop::with_command_queue(std::shared_ptr<CommandLanes> queue) {
  return change_parts([&](LoopParts& p) { p.command_queue = std::move(queue); });
}

// The flag belongs to this loop and not to the shared parts, so nothing is copied and loops
// sharing the parts are unaffected.
AgentLoop& AgentLoop::with_unwatched_events() {
  events_watched_ = false;
  return *this;
}

namespace {

// The run-level relay around a run, ended once the run is over, also when
// it failed: the run resumes once the relay let go of the run's channel.
platform::Async<AgentResult> relayed(EventRelay& relay, platform::Async<AgentResult> run) {
  // A coroutine may not await inside a catch handler, so the exception is kept here and rethrown
  // once the relay has finished.
  std::exception_ptr failure;
  std::optional<AgentResult> result;
  try {
    result.emplace(co_await std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  // Awaited on success and failure alike. A turn cycle that reached its end while relaying has
  // already awaited finish ahead of its end event; this call also covers a run that threw before
  // getting there.
  co_await relay.finish();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace

// Not a coroutine itself: it moves the request into the chosen path and returns that path's
// awaitable. Of these scopes, Full and FromHistory set up a relay around the run; Planned passes a
// null one and Turns leaves it unset.
platform::Async<AgentResult> AgentLoop::run(RunRequest request) {
  switch (request.scope) {
    case RunScope::FromHistory: return run_from_history(std::move(request));
    case RunScope::Planned:
      return execute_with_planning(std::move(request.history), std::move(request.prompt), std::move(request.event_tx),
                                   std::move(request.cancel), nullptr);
    case RunScope::Plan:
      return execute_plan(std::move(request.history), std::move(request.plan), std::move(request.event_tx),
                          std::move(request.cancel));
    case RunScope::Turns: {
      // The prompt serves twice, as the user message to add and as the run's prompt. Argument
      // order is unspecified, so copying it inside the call could read a string already moved
      // from.
      std::string text = request.prompt;
      return run_turns(std::move(request.history), std::move(text), std::move(request.prompt),
                       std::move(request.session_id), std::move(request.event_tx), std::move(request.cancel),
                       {.emit_end = true});
    }
    case RunScope::Full: break;
  }
  return run_full(std::move(request));
}

// The request is taken by value so that it lives in the coroutine frame; the references below and
// the body lambda point into it across every await.
platform::Async<AgentResult> AgentLoop::run_full(RunRequest request) {
  llm::History& history = request.history;
  const std::string& prompt = request.prompt;
  const std::optional<std::string>& session_id = request.session_id;
  OptEventSender& event_tx = request.event_tx;
  EventRelay relay(*this, event_tx);
  // The coroutine made from this lambda reaches its captures through the closure, so the closure
  // must outlive it. It does as a local of run_full, which awaits the body to its end.
  auto body = [&]() -> platform::Async<AgentResult> {
    const AgentConfig& config = *parts_->config;
    const platform::CancellationToken& token = request.cancel;
    const std::string session_text = session_id.value_or("");
    // The records are built only for a sink that takes them.
    const bool logged = log::enabled(log::Level::Info);
    if (logged)
      log::info(LOG_TARGET, "zuv.agent.execute started",
                {{"zuv.session.id", session_id.value_or("none")}, {"zuv.agent.max_turns", config.max_tool_rounds}});

    // Decided before the task record exists and outside the try below, so an exception from here
    // goes straight to the caller, with no record marked failed and no error hook fired.
    const bool plan_first = co_await decide_planning(config, *llm_client_, prompt, &token);

    task::TaskRecord record(parts_->task_manager.get(), [&] {
      return task::Task::agent("agent", platform::utf8_lossy(parts_->tool_context.workspace.native()), prompt);
    });

    AgentResult result;
    try {
      if (plan_first)
        result = co_await execute_with_planning(std::move(history), prompt, std::move(event_tx), token, &relay);
      else
        result = co_await run_turns(std::move(history), prompt, prompt, session_id, std::move(event_tx), token,
                                    {.emit_end = true, .relay = &relay});
    } catch (const std::exception& e) {
      // A failed model call in the turn cycle has already fired the hook as LlmFailure; it fires
      // again here as Other with phase "execute", so a listener sees both.
      const std::string text = e.what();
      record.fail(text);
      log::warn(LOG_TARGET, "zuv.agent.execute failed", {{"error", text}});
      fire_on_error(config, session_text, hooks::ErrorType::Other, text, Value{{"phase", "execute"}});
      throw;
    }

    if (record) {
      // Member by member: a braced list would copy the output twice.
      Value output = Value::object();
      output["tool_calls_count"] = result.tool_calls_count;
      output["usage"] = json::to_value(result.usage);
      record.complete(std::move(output), result.text);
    }
    if (logged)
      log::info(LOG_TARGET, "zuv.agent.execute completed",
                {{"zuv.agent.tool_calls_count", result.tool_calls_count},
                 {"zuv.llm.total_tokens", result.usage.total_tokens}});
    // No start time is kept at this level, so the hook sees 0 ms.
    fire_post_response(config, session_text, result.text, result.tool_calls_count, result.usage, 0);
    co_return result;
  };
  if (!relay.relaying()) co_return co_await body();
  co_return co_await relayed(relay, body());
}

// Runs the turn cycle on a history that already holds its last user message. Unlike run_full it
// keeps no task record and fires no run-level error or post-response hook.
platform::Async<AgentResult> AgentLoop::run_from_history(RunRequest request) {
  llm::History& messages = request.history;
  const std::optional<std::string>& session_id = request.session_id;
  OptEventSender& event_tx = request.event_tx;
  EventRelay relay(*this, event_tx);
  log::info(LOG_TARGET, "zuv.agent.execute_from_messages started",
            {{"zuv.session.id", session_id.value_or("none")}, {"zuv.agent.max_turns", parts_->config->max_tool_rounds}});
  std::string prompt;
  // Must come before the history is moved into the run. The latest user message wins: with user
  // "a", an assistant reply, then user "b", the prompt is "b". With no user message it stays
  // empty.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      prompt = it->text();
      break;
    }
  }
  try {
    // The empty text keeps the cycle from appending a user message; the prompt found above goes
    // only to the start event and the hooks.
    auto cycle = run_turns(std::move(messages), "", prompt, session_id, std::move(event_tx), request.cancel,
                           {.emit_end = true, .relay = &relay});
    AgentResult result;
    if (relay.relaying()) result = co_await relayed(relay, std::move(cycle));
    else result = co_await std::move(cycle);
    log::info(LOG_TARGET, "zuv.agent.execute_from_messages completed",
              {{"zuv.agent.tool_calls_count", result.tool_calls_count},
               {"zuv.llm.total_tokens", result.usage.total_tokens}});
    co_return result;
  } catch (const std::exception& e) {
    log::warn(LOG_TARGET, "zuv.agent.execute_from_messages failed", {{"error", std::string(e.what())}});
    throw;
  }
}

}  // namespace zuv::agent
