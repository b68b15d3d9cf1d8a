// The tool calls of one answer: gate, decision, run and one commit for every
// call, whether it ran alone or in a parallel write batch.
#include <set>

#include <fmt/format.h>

#include "agent/tool_pipeline.hpp"

#include "agent/call_relay.hpp"
#include "agent_memory/agent_memory.hpp"
#include "base/telemetry.hpp"
#include "hooks/hooks.hpp"
#include "platform/await.hpp"
#include "platform/ids.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "security/security.hpp"
#include "skills/skills.hpp"
#include "tools/executor.hpp"

namespace zuv::agent {

namespace log = platform::log;
using permissions::PermissionDecision;

namespace {

tools::ToolResult refusal(const llm::ToolCall& call, std::string text) {
  return tools::ToolResult::error(call.name, std::move(text));
}

// What the model reads of a failed call that printed nothing: the Messages
// API refuses an error result without content, and an empty answer tells
// the model nothing either. A command's exit code is in its metadata.
std::string silent_failure_text(const std::string& tool_name, const std::optional<Value>& metadata) {
  if (metadata && metadata->is_object()) {
    auto code = metadata->find("exit_code");
    if (code != metadata->end() && code->is_number_integer())
      return fmt::format("Command exited with code {} and printed nothing.", code->get<std::int64_t>());
  }
  return fmt::format("Tool '{}' failed without any output.", tool_name);
}

std::string compact_args(const Value& args) {
  try {
    return json::dump(args);
  } catch (const std::exception&) {
    return {};
  }
}

// A "batch" call's inner invocations: (tool name, arguments) pairs.
std::vector<std::pair<std::string, Value>> batch_invocations(const Value& args) {
  std::vector<std::pair<std::string, Value>> out;
  if (!args.is_object()) return out;
  auto it = args.find("invocations");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& inv : *it) {
    std::string name;
    Value inner = Value::object();
    if (inv.is_object()) {
      if (auto t = inv.find("tool"); t != inv.end() && t->is_string()) name = t->get<std::string>();
      if (auto a = inv.find("args"); a != inv.end()) inner = *a;
    }
    out.emplace_back(std::move(name), std::move(inner));
  }
  return out;
}

int strictness(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::Deny: return 2;
    case PermissionDecision::Ask: return 1;
    case PermissionDecision::Allow: return 0;
  }
  return 1;
}

const char* decision_word(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::Deny: return "deny";
    case PermissionDecision::Ask: return "ask";
    case PermissionDecision::Allow: return "allow";
  }
  return "ask";
}


std::optional<std::string> extract_write_path(const tools::ToolTraits& traits, const Value& args) {
  if (!traits.parallel_writes || traits.path_argument.empty() || !args.is_object()) return std::nullopt;
  auto it = args.find(std::string(traits.path_argument));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Decision {
  PermissionDecision decision = PermissionDecision::Ask;
  std::string tool;  // the tool the decision is about (an inner tool of a batch)
};

// How a call is committed: the short way (a call the confirmation provider
// let through without asking) leaves no recent-tools entry and no memory.
enum class Commit { Full, Short };

class Pipeline {
 public:
  explicit Pipeline(RunState& run) : parts_(run.parts), config_(run.config), run_(run) {}

  platform::Async<void> handle(const std::vector<llm::ToolCall>& calls) {
    if (co_await run_parallel_writes(calls)) co_return;
    for (const auto& call : calls) co_await handle_one(call);
  }

 private:
  std::optional<std::string> skill_gate(const llm::ToolCall& call) const;
  platform::Async<bool> gate(const llm::ToolCall& call);
  Decision decide(const llm::ToolCall& call) const;
  platform::Async<tools::ToolResult> execute(const llm::ToolCall& call);
  // The outcome of an Ask decision; `way` says how it is committed.
  platform::Async<tools::ToolResult> confirm(const llm::ToolCall& call, Commit& way);
  platform::Async<bool> run_parallel_writes(const std::vector<llm::ToolCall>& calls);
  platform::Async<void> handle_one(const llm::ToolCall& call);
  platform::Async<void> commit(const llm::ToolCall& call, tools::ToolResult r, platform::Clock::time_point started,
                               Commit way);

  const LoopParts& parts_;
  const AgentConfig& config_;
  RunState& run_;
};

// The text that blocks a call at the skill gate, or nothing. A "batch" call
// is gated on each of its inner tools as well.
std::optional<std::string> Pipeline::skill_gate(const llm::ToolCall& call) const {
  const auto& registry = config_.skill_registry;
  if (!registry) return std::nullopt;
  if (!registry->allows_tool(call.name)) return fmt::format("Tool '{}' is not allowed by any active skill.", call.name);
  if (call.name == "batch")
    for (auto& [inner, _] : batch_invocations(call.args))
      if (!registry->allows_tool(inner)) return fmt::format("Tool '{}' is not allowed by any active skill.", inner);
  return std::nullopt;
}

// The strictest decision (Deny over Ask over Allow) among a call and, for
// "batch", each inner invocation.
Decision Pipeline::decide(const llm::ToolCall& call) const {
  const auto* checker = config_.permission_checker.get();
  if (!checker) return {PermissionDecision::Ask, call.name};
  const auto& ws = parts_.tool_context.workspace;
  Decision d{checker->check(call.name, call.args, ws), call.name};
  if (call.name == "batch") {
    for (auto& [inner, inner_args] : batch_invocations(call.args)) {
      PermissionDecision id = checker->check(inner, inner_args, ws);
      if (strictness(id) > strictness(d.decision)) d = {id, inner};
    }
  }
  return d;
}

platform::Async<bool> Pipeline::run_parallel_writes(const std::vector<llm::ToolCall>& calls) {
  if (config_.hook_executor || config_.confirmation_manager) co_return false;
  if (calls.size() < 2) co_return false;
  std::set<std::string> paths;
  for (const auto& c : calls) {
    auto p = extract_write_path(parts_.tool_executor->traits_of(c.name), c.args);
    if (!p || !paths.insert(*p).second) co_return false;
  }
  if (!config_.permission_checker) co_return false;
  for (const auto& c : calls) {
    if (skill_gate(c)) co_return false;
    if (config_.permission_checker->check(c.name, c.args, parts_.tool_context.workspace) != PermissionDecision::Allow)
      co_return false;
  }

  log::info(LOG_TARGET,
            fmt::format("Parallel write batch: executing {} independent file writes concurrently", calls.size()),
            {{"count", std::uint64_t{calls.size()}}});
  co_await HandOn(run_);
  const auto started = platform::Clock::now();
  tools::ToolContext batch_ctx = parts_.tool_context;
  batch_ctx.cancel = run_.cancel.child_token();
  // Batched calls bypass the task record, the time limit and the live output;
  // they run at once on this loop, none holding a thread while it waits.
  auto one = [](const tools::ToolExecutor& exec, const llm::ToolCall& c,
                const tools::ToolContext& ctx) -> platform::Async<tools::ToolResult> {
    try {
      co_return co_await exec.execute_with_context(c.name, c.args, ctx);
    } catch (const std::exception& e) {
      co_return tool_error_result(c.name, tool_error_of(e));
    }
  };
  std::vector<platform::Async<tools::ToolResult>> running;
  running.reserve(calls.size());
  for (const auto& c : calls) running.push_back(one(*parts_.tool_executor, c, batch_ctx));
  auto results = co_await platform::when_all(std::move(running));

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    tools::ToolResult r = results[i].value ? std::move(*results[i].value)
                                           : tool_error_result(c.name, ToolError{"tool call failed", std::nullopt});
    ++run_.tool_calls_count;
    track_tool_result(parts_.progress_tracker, c.name, c.args, r.exit_code);
    co_await commit(c, std::move(r), started, Commit::Full);
  }
  co_return true;
}

platform::Async<tools::ToolResult> Pipeline::execute(const llm::ToolCall& call) {
  co_await HandOn(run_);
  tools::ToolContext ctx = parts_.tool_context;
  // Cancelling the run reaches the tool: bash kills its process group.
  ctx.cancel = run_.cancel.child_token();
  tools::ToolResult r;
  {
    // Live output and sub-agent events reach the run's listeners; the latter before this call's end.
    EventRelay::Call relay(ctx, run_.events_watched, run_.event_tx, call.id, call.name);
    r = co_await run_tool_call(parts_, call.name, call.args, std::move(ctx));
  }
  track_tool_result(parts_.progress_tracker, call.name, call.args, r.exit_code);
  co_return r;
}

// Malformed arguments, the skill gate and the pre-tool-use hook; true when
// the call is settled (answered with a refusal, or the run fails).
platform::Async<bool> Pipeline::gate(const llm::ToolCall& call) {
  if (call.args.is_object()) {
    auto pe = call.args.find("__parse_error");
    if (pe != call.args.end() && pe->is_string()) {
      ++run_.parse_error_count;
      std::string output = "Error: " + pe->get<std::string>();
      log::warn(LOG_TARGET, "Malformed tool arguments from LLM",
                {{"tool", call.name},
                 {"parse_error_count", std::uint64_t{run_.parse_error_count}},
                 {"max_parse_retries", std::uint64_t{config_.max_parse_retries}}});
      run_.send(events::ToolEnd{call.id, call.name, output, 1, std::nullopt});
      run_.conversation.push_back(llm::Message::tool_result(call.id, output, true));
      if (run_.parse_error_count > config_.max_parse_retries) {
        std::string msg = fmt::format(
            "LLM produced malformed tool arguments {} time(s) in a row (max_parse_retries={}); giving up",
            run_.parse_error_count, config_.max_parse_retries);
        log::error(LOG_TARGET, msg);
        run_.send(events::Error{msg});
        throw Error(std::move(msg));
      }
      co_return true;
    }
  }
  run_.parse_error_count = 0;

  if (auto blocked = skill_gate(call)) {
    log::info(LOG_TARGET, "Tool blocked by skill registry", {{"tool_name", call.name}});
    run_.send(events::PermissionDenied{call.id, call.name, call.args, *blocked});
    run_.conversation.push_back(llm::Message::tool_result(call.id, *blocked, true));
    co_return true;
  }

  if (auto* executor = listening_hooks(config_, hooks::HookEventType::PreToolUse)) {
    co_await HandOn(run_);
    hooks::PreToolUseEvent ev;
    ev.session_id = run_.session_text();
    ev.tool = call.name;
    ev.args = call.args;
    ev.working_directory = platform::utf8_lossy(parts_.tool_context.workspace.native());
    ev.recent_tools.assign(run_.recent_tools.begin(), run_.recent_tools.end());
    hooks::HookResult r = co_await executor->fire(hooks::HookEvent(std::move(ev)));
    if (const auto* b = r.get<hooks::HookResult::Block>()) {
      std::string text = fmt::format("Tool '{}' blocked by hook: {}", call.name, b->reason);
      log::info(LOG_TARGET, "Tool blocked by PreToolUse hook", {{"tool_name", call.name}});
      run_.send(events::PermissionDenied{call.id, call.name, call.args, b->reason});
      run_.conversation.push_back(llm::Message::tool_result(call.id, text, true));
      co_return true;
    }
  }
  co_return false;
}

platform::Async<tools::ToolResult> Pipeline::confirm(const llm::ToolCall& call, Commit& way) {
  co_await HandOn(run_);
  auto* hitl = config_.confirmation_manager.get();
  if (!hitl) {
    log::warn(LOG_TARGET, "Tool requires confirmation but no HITL manager configured", {{"tool_name", call.name}});
    co_return refusal(call, fmt::format(
        "Tool '{}' requires confirmation but no HITL confirmation manager is configured. Configure a "
        "confirmation policy to enable tool execution.",
        call.name));
  }
  if (!hitl->requires_confirmation(call.name)) {
    way = Commit::Short;
    co_return co_await execute(call);
  }
  const hitl::ConfirmationPolicy policy = hitl->policy();
  auto answer_rx = hitl->request_confirmation(call.id, call.name, call.args);
  run_.send(events::ConfirmationRequired{call.id, call.name, call.args, policy.default_timeout_ms});
  co_await HandOn(run_);
  auto answer = co_await platform::recv_async(answer_rx, platform::deadline_in_ms(policy.default_timeout_ms));
  if (answer.has_value()) {
    run_.send(events::ConfirmationReceived{call.id, answer->approved, answer->reason});
    if (answer->approved) co_return co_await execute(call);
    co_return refusal(call, fmt::format(
        "Tool '{}' execution was REJECTED by the user. Reason: {}. DO NOT retry this tool call unless the user "
        "explicitly asks you to.",
        call.name, answer->reason.value_or("No reason provided")));
  }
  if (answer.status == platform::RecvStatus::Timeout) {
    hitl->check_timeouts();
    const bool approve = policy.timeout_action == hitl::TimeoutAction::AutoApprove;
    run_.send(events::ConfirmationTimeout{call.id, approve ? "auto_approved" : "rejected"});
    if (approve) co_return co_await execute(call);
    co_return refusal(call, fmt::format(
        "Tool '{}' execution was REJECTED: user confirmation timed out after {}ms. DO NOT retry this tool call "
        "\xE2\x80\x94 the user did not approve it. Inform the user that the operation requires their approval "
        "and ask them to try again.",
        call.name, policy.default_timeout_ms));
  }
  run_.send(events::ConfirmationTimeout{call.id, "rejected"});
  co_return refusal(call, fmt::format("Tool '{}' confirmation failed: confirmation channel closed", call.name));
}

platform::Async<void> Pipeline::handle_one(const llm::ToolCall& call) {
  ++run_.tool_calls_count;
  const auto started = platform::Clock::now();
  // The records are built only for a sink that takes them.
  const bool logged = log::enabled(log::Level::Info);
  if (logged) log::info(LOG_TARGET, "Tool execution started", {{"tool_name", call.name}, {"tool_id", call.id}});
  if (co_await gate(call)) co_return;

  const Decision d = decide(call);
  if (logged) {
    const char* message = d.decision == PermissionDecision::Deny    ? "Tool permission denied"
                          : d.decision == PermissionDecision::Allow ? "Tool permission: allow"
                                                                    : "Tool permission: ask";
    log::info(LOG_TARGET, message, {{"tool_name", call.name}, {"permission", decision_word(d.decision)}});
  }
  Commit way = Commit::Full;
  tools::ToolResult outcome;
  switch (d.decision) {
    case PermissionDecision::Deny:
      run_.send(events::PermissionDenied{call.id, call.name, call.args, "Blocked by deny rule in permission policy"});
      outcome = refusal(call, fmt::format("Permission denied: Tool '{}' is blocked by permission policy.", d.tool));
      break;
    case PermissionDecision::Allow:
      outcome = co_await execute(call);
      break;
    case PermissionDecision::Ask:
      outcome = co_await confirm(call, way);
      break;
  }
  co_await commit(call, std::move(outcome), started, way);
}

platform::Async<void> Pipeline::commit(const llm::ToolCall& call, tools::ToolResult r,
                                       platform::Clock::time_point started, Commit way) {
  const bool success = r.exit_code == 0;
  telemetry::record_tool_result(r.exit_code, std::chrono::milliseconds(platform::elapsed_ms(started)));
  if (config_.security_provider) r.output = config_.security_provider->sanitize_output(r.output);
  // Hooks, memory, the event and the stored history all see what the model reads.
  if (!success && r.output.empty()) r.output = silent_failure_text(call.name, r.metadata);

  // The recent calls are told to pre-tool-use hooks only; a run without a
  // hook executor has no reader for them.
  if (way == Commit::Full && config_.hook_executor) {
    run_.recent_tools.push_back(fmt::format("{}:{} => {}", call.name, compact_args(call.args), success ? "ok" : "error"));
    while (run_.recent_tools.size() > RECENT_TOOLS_LIMIT) run_.recent_tools.pop_front();
  }

  fire_post_tool_use(config_, run_.session_text(), call.name, call.args, r.output, success, platform::elapsed_ms(started));

  if (config_.memory && way == Commit::Full) {
    // Memory outlives the run and is read back into later prompts: it keeps
    // the prompt as redacted as the output beside it.
    const std::string prompt =
        config_.security_provider ? config_.security_provider->sanitize_output(run_.effective_prompt) : run_.effective_prompt;
    co_await HandOn(run_);
    try {
      // The store may be the host's own and block: on the blocking pool.
      co_await platform::on_blocking_pool([&] {
        if (success) config_.memory->remember_success(prompt, {call.name}, r.output);
        else config_.memory->remember_failure(prompt, r.output, {call.name});
      });
      run_.send(events::MemoryStored{platform::uuid_v4(), success ? "success" : "failure", success ? 0.8f : 0.9f,
                                      {success ? "success" : "failure", call.name}});
    } catch (const std::exception& e) {
      log::warn(LOG_TARGET, fmt::format("Failed to store memory after tool execution: {}", e.what()));
    }
  }

  // A record of the run's events needs no output: only a watched run's tool_end carries it.
  run_.send(events::ToolEnd{call.id, call.name, run_.events_watched ? r.output : std::string(), r.exit_code,
                             std::move(r.metadata)});
  // The output's last reader: the message takes it.
  run_.conversation.push_back(
      r.images.empty() ? llm::Message::tool_result(call.id, std::move(r.output), !success)
                       : llm::Message::tool_result_with_images(call.id, std::move(r.output), r.images, !success));
}

}  // namespace

platform::Async<void> handle_tool_calls(RunState& run, const std::vector<llm::ToolCall>& calls) {
  Pipeline pipeline(run);
  co_await pipeline.handle(calls);
}

}  // namespace zuv::agent
