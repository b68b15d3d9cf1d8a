// The tool calls of one answer: malformed arguments, the skill gate, the
// pre-tool-use hook, the permission decision and confirmation, then
// execution and the report of every outcome; writes to distinct files may run
// as one parallel batch.
#include <set>

#include <fmt/format.h>

#include "agent_run_state.hpp"
#include "hitl.hpp"
#include "hooks/engine.hpp"
#include "memory.hpp"
#include "permissions.hpp"
#include "platform/ids.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "security/provider.hpp"
#include "skills/registry.hpp"
#include "telemetry.hpp"
#include "tools/executor.hpp"

namespace zuv::agent {

namespace log = platform::log;
using permissions::PermissionDecision;

namespace {

// Whole milliseconds, rounded down: 1.9 ms gives 1.
std::uint64_t elapsed_ms(platform::Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - since).count());
}

// Sets both failure marks because they are read separately: the exit code decides the telemetry
// and the kind of memory, and is_error decides the recent-tools word and the flag on the tool
// result.
ToolTuple refusal(std::string text) {
  ToolTuple t;
  t.output = std::move(text);
  t.exit_code = 1;
  t.is_error = true;
  return t;
}

// Arguments that can't be dumped give empty text instead of an exception, so the recent-tools
// entry is still written, as in "bash: => ok".
std::string compact_args(const Value& args) {
  try {
    return json::dump(args);
  } catch (const std::exception&) {
    return {};
  }
}

// A "batch" call's inner invocations: (tool name, arguments) pairs.
std::vector<std::pair<std::string, Value>> batch_invocations(const Value& args) {
  // Each array entry yields a pair, even a malformed one: [{"tool": "bash", "args": {"x": 1}}, 5]
  // gives ("bash", {"x": 1}) and ("", {}). The entry without a name is thus still put to the skill
  // gate and the permission checker.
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

// Ranks decisions so that they can be compared; the enum's own order isn't relied on. A value
// outside the three cases ranks as Ask.
int strictness(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::Deny: return 2;
    case PermissionDecision::Ask: return 1;
    case PermissionDecision::Allow: return 0;
  }
  return 1;
}

// The word used in the log's permission field, with the same fallback to "ask" as strictness.
const char* decision_word(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::Deny: return "deny";
    case PermissionDecision::Ask: return "ask";
    case PermissionDecision::Allow: return "allow";
  }
  return "ask";
}

}  // namespace

// Exact names of the tools that try_parallel_batch may run side by side. A tool added here must
// name its single target in "path", since that is how clashes are found.
bool AgentLoop::is_parallel_safe_write(std::string_view tool_name) {
  return tool_name == "write_file" || tool_name == "edit_file" || tool_name == "create_file" ||
         tool_name == "append_to_file" || tool_name == "replace_in_file";
}

// Gives nothing when the arguments are no object or "path" is missing or not a string; the caller
// then falls back to handling the calls one by one.
std::optional<std::string> AgentLoop::extract_write_path(const Value& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The text that blocks a call at the skill gate, or nothing. A "batch" call
// is gated on each of its inner tools as well.
std::optional<std::string> AgentLoop::skill_gate(const llm::ToolCall& call) const {
  // Without a registry there is nothing to gate on, and the same holds below when no instruction
  // skill carries a tool list.
  if (!config.skill_registry) return std::nullopt;
  const auto skills = config.skill_registry->by_kind(skills::SkillKind::Instruction);
  bool any_restricts = false;
  for (const auto& s : skills)
    if (s->allowed_tools) any_restricts = true;
  if (!any_restricts) return std::nullopt;
  // Skills add up: one skill that allows the name is enough, even if others don't.
  auto allowed = [&](std::string_view name) {
    for (const auto& s : skills)
      if (s->is_tool_allowed(name)) return true;
    return false;
  };
  // The call's own name is tested as well, so a batch of "bash" needs some skill to allow "batch"
  // and some skill, not necessarily the same one, to allow "bash".
  std::vector<std::string> names{call.name};
  if (call.name == "batch")
    for (auto& [inner, _] : batch_invocations(call.args)) names.push_back(inner);
  for (const auto& n : names)
    if (!allowed(n)) return fmt::format("Tool '{}' is not allowed by any active skill.", n);
  return std::nullopt;
}

namespace {

// What CallGate::decide hands to handle_one_call. The tool name goes into the refusal text, so a
// denied batch tells the model which inner tool was the cause.
struct Decision {
  PermissionDecision decision = PermissionDecision::Ask;
  std::string tool;  // the tool the decision is about (an inner tool of a batch)
};

}  // namespace

// Being nested in AgentLoop lets it use the loop's private members, while Decision can stay local
// to this source file.
struct AgentLoop::CallGate {
  // The strictest decision (Deny over Ask over Allow) among a call and, for
  // "batch", each inner invocation.
  static Decision decide(const AgentLoop& loop, const llm::ToolCall& call) {
    const auto* checker = loop.config.permission_checker.get();
    // No checker means nobody has allowed the call, so it goes to confirmation.
    if (!checker) return {PermissionDecision::Ask, call.name};
    const auto& ws = loop.tool_context.workspace;
    Decision d{checker->check(call.name, call.args, ws), call.name};
    if (call.name == "batch") {
      for (auto& [inner, inner_args] : batch_invocations(call.args)) {
        PermissionDecision id = checker->check(inner, inner_args, ws);
        // Only a strictly stricter answer replaces the current one, so the first of equals is
        // kept. If the batch is allowed and its inner tools a, b and c give Ask, Deny and Deny,
        // the result is Deny, about b.
        if (strictness(id) > strictness(d.decision)) d = {id, inner};
      }
    }
    return d;
  }
};

// The parallel attempt is all or nothing: it returns false before it has counted, sent or run
// anything, so the loop below can start afresh with the first call.
void AgentLoop::handle_tool_calls(RunState& run, const std::vector<llm::ToolCall>& calls) {
  if (try_parallel_batch(run, calls)) return;
  for (const auto& call : calls) handle_one_call(run, call);
}

// Takes the calls only if every one is a write to its own path, passes the skill gate and is
// allowed outright. Anything else needs a step that only handle_one_call has.
bool AgentLoop::try_parallel_batch(RunState& run, const std::vector<llm::ToolCall>& calls) {
  // Hooks and confirmations are served one call at a time by handle_one_call, so their presence
  // rules out the batch.
  if (config.hook_executor || config.confirmation_manager) return false;
  if (calls.size() < 2) return false;
  std::set<std::string> paths;
  for (const auto& c : calls) {
    if (!is_parallel_safe_write(c.name)) return false;
    auto p = extract_write_path(c.args);
    // insert reports false for a path already seen. Two writes to "a.txt" therefore run one after
    // the other, in the order the model gave them.
    if (!p || !paths.insert(*p).second) return false;
  }
  // Without a checker the decision would be Ask, which the batch has no way to put to anyone.
  if (!config.permission_checker) return false;
  for (const auto& c : calls) {
    if (skill_gate(c)) return false;
    if (config.permission_checker->check(c.name, c.args, tool_context.workspace) != PermissionDecision::Allow)
      return false;
  }

  log::info(LOG_TARGET,
            fmt::format("Parallel write batch: executing {} independent file writes concurrently", calls.size()),
            {{"count", std::uint64_t{calls.size()}}});
  std::vector<platform::Task<ToolOutcome>> running;
  running.reserve(calls.size());
  tools::ToolContext batch_ctx = tool_context;
  // One child token is shared by the whole batch, so cancelling the run reaches each write.
  // run.cancel must be set by now, as it is null by default and is dereferenced here.
  batch_ctx.cancel = run.cancel->child_token();
  for (const auto& c : calls) {
    // The task captures copies of the name, arguments and context, so it doesn't depend on
    // references into calls.
    running.push_back(platform::spawn([exec = tool_executor, name = c.name, args = c.args, ctx = batch_ctx]() {
      try {
        return ToolOutcome(exec->execute_with_context(name, args, ctx));
      } catch (const std::exception& e) {
        // A tool that throws becomes an error outcome, so its call still gets a result in the
        // conversation and the other writes are reported as usual.
        return ToolOutcome(ToolError{e.what()});
      }
    }));
  }
  std::vector<ToolOutcome> outcomes;
  outcomes.reserve(calls.size());
  // Joining in call order keeps outcomes[i] paired with calls[i], whichever write finishes first.
  for (auto& t : running) outcomes.push_back(t.join());

  // Reporting starts once all the writes have ended and stays on this thread, so the run state
  // needs no lock and events and messages follow the order of the calls.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    ++run.tool_calls_count;
    ToolTuple t = tool_result_to_tuple(std::move(outcomes[i]));
    track_tool_result(c.name, c.args, t.exit_code);
    // Must come before the two uses below: both the event and the conversation get the sanitized
    // text.
    if (config.security_provider) t.output = config.security_provider->sanitize_output(t.output);
    send(run, events::ToolEnd{c.id, c.name, t.output, t.exit_code, t.metadata});
    run.conversation.push_back(t.images.empty()
                                   ? llm::Message::tool_result(c.id, t.output, t.is_error)
                                   : llm::Message::tool_result_with_images(c.id, t.output, t.images, t.is_error));
  }
  return true;
}

// Runs a call that has already been cleared. The output comes back as the tool gave it; both
// callers' paths sanitize it before passing it on.
ToolTuple AgentLoop::execute_call(RunState& run, const llm::ToolCall& call) {
  tools::ToolContext ctx = streaming_tool_context(run.event_tx, call.id, call.name);
  // Cancelling the run reaches the tool: bash kills its process group.
  ctx.cancel = run.cancel->child_token();
  ToolTuple t = tool_result_to_tuple(execute_tool_queued_or_direct(call.name, call.args, ctx));
  track_tool_result(call.name, call.args, t.exit_code);
  return t;
}

// Takes one call through the checks in a fixed order: malformed arguments, skill gate, hook,
// permission. Each way out that returns adds exactly one tool result for the call's id to the
// conversation. The early exits do so themselves; the rest leave their outcome to finish_call.
void AgentLoop::handle_one_call(RunState& run, const llm::ToolCall& call) {
  ++run.tool_calls_count;
  const auto started = platform::Clock::now();
  log::info(LOG_TARGET, "Tool execution started", {{"tool_name", call.name}, {"tool_id", call.id}});

  if (call.args.is_object()) {
    auto pe = call.args.find("__parse_error");
    // Arguments that failed to parse arrive as an object with this key, whose text is sent back to
    // the model so that it can try again.
    if (pe != call.args.end() && pe->is_string()) {
      ++run.parse_error_count;
      std::string output = "Error: " + pe->get<std::string>();
      log::warn(LOG_TARGET, "Malformed tool arguments from LLM",
                {{"tool", call.name},
                 {"parse_error_count", std::uint64_t{run.parse_error_count}},
                 {"max_parse_retries", std::uint64_t{config.max_parse_retries}}});
      send(run, events::ToolEnd{call.id, call.name, output, 1, std::nullopt});
      run.conversation.push_back(llm::Message::tool_result(call.id, output, true));
      // The limit counts retries, not attempts: with max_parse_retries at 2, the first two bad
      // calls return an error to the model and the third (3 > 2) ends the run. With 0, the first
      // one does.
      if (run.parse_error_count > config.max_parse_retries) {
        std::string msg = fmt::format(
            "LLM produced malformed tool arguments {} time(s) in a row (max_parse_retries={}); giving up",
            run.parse_error_count, config.max_parse_retries);
        log::error(LOG_TARGET, msg);
        send(run, events::Error{msg});
        // Nothing in handle_tool_calls catches this, so the remaining calls of the same answer are
        // not handled.
        throw Error(std::move(msg));
      }
      return;
    }
  }
  // Any call with readable arguments ends the streak, even one that is blocked further down.
  run.parse_error_count = 0;

  // Comes before the hook, so the hook isn't fired for a tool that the skills rule out. The block
  // is reported as PermissionDenied, without a ToolEnd.
  if (auto blocked = skill_gate(call)) {
    log::info(LOG_TARGET, "Tool blocked by skill registry", {{"tool_name", call.name}});
    send(run, events::PermissionDenied{call.id, call.name, call.args, *blocked});
    run.conversation.push_back(llm::Message::tool_result(call.id, *blocked, true));
    return;
  }

  if (config.hook_executor) {
    hooks::PreToolUseEvent ev;
    ev.session_id = run.session_text;
    ev.tool = call.name;
    ev.args = call.args;
    ev.working_directory = platform::utf8_lossy(tool_context.workspace.native());
    // Holds earlier calls only; this one is added by finish_call once it has an outcome.
    ev.recent_tools.assign(run.recent_tools.begin(), run.recent_tools.end());
    hooks::HookResult r = config.hook_executor->fire(hooks::HookEvent(std::move(ev)));
    // Only a Block is acted on; with any other result the call goes on to the permission decision.
    if (const auto* b = r.get<hooks::HookResult::Block>()) {
      std::string text = fmt::format("Tool '{}' blocked by hook: {}", call.name, b->reason);
      log::info(LOG_TARGET, "Tool blocked by PreToolUse hook", {{"tool_name", call.name}});
      send(run, events::PermissionDenied{call.id, call.name, call.args, b->reason});
      run.conversation.push_back(llm::Message::tool_result(call.id, text, true));
      return;
    }
  }

  // A hook that lets the call pass doesn't replace this decision: a Deny still refuses it.
  const Decision d = CallGate::decide(*this, call);
  const std::vector<log::Field> perm_fields = {{"tool_name", call.name}, {"permission", decision_word(d.decision)}};
  ToolTuple outcome;
  switch (d.decision) {
    case PermissionDecision::Deny:
      log::info(LOG_TARGET, "Tool permission denied", perm_fields);
      // Unlike a block by skill or hook, a denial goes on to finish_call, so the host also gets a
      // ToolEnd and the refusal is remembered as a failure when memory is set.
      send(run, events::PermissionDenied{call.id, call.name, call.args, "Blocked by deny rule in permission policy"});
      outcome = refusal(fmt::format("Permission denied: Tool '{}' is blocked by permission policy.", d.tool));
      break;
    case PermissionDecision::Allow:
      log::info(LOG_TARGET, "Tool permission: allow", perm_fields);
      outcome = execute_call(run, call);
      break;
    case PermissionDecision::Ask: {
      log::info(LOG_TARGET, "Tool permission: ask", perm_fields);
      auto* hitl = config.confirmation_manager.get();
      if (!hitl) {
        log::warn(LOG_TARGET, "Tool requires confirmation but no HITL manager configured",
                  {{"tool_name", call.name}});
        outcome = refusal(fmt::format(
            "Tool '{}' requires confirmation but no HITL confirmation manager is configured. Configure a "
            "confirmation policy to enable tool execution.",
            call.name));
        break;
      }
      // The manager can waive the question for a tool, and the call then runs at once. This branch
      // does its own reporting and returns, so finish_call must not follow it.
      if (!hitl->requires_confirmation(call.name)) {
        // The short way: no recent-tools entry, no memory.
        ToolTuple t = execute_call(run, call);
        if (config.security_provider) t.output = config.security_provider->sanitize_output(t.output);
        run.conversation.push_back(
            t.images.empty() ? llm::Message::tool_result(call.id, t.output, t.is_error)
                             : llm::Message::tool_result_with_images(call.id, t.output, t.images, t.is_error));
        const auto took = elapsed_ms(started);
        telemetry::record_tool_result(t.exit_code, std::chrono::milliseconds(took));
        send(run, events::ToolEnd{call.id, call.name, t.output, t.exit_code, t.metadata});
        fire_post_tool_use(run.session_text, call.name, call.args, t.output, t.exit_code == 0, took);
        return;
      }
      const hitl::ConfirmationPolicy policy = hitl->policy();
      // The request is made before the event is sent, so a host that answers as soon as it sees
      // the event finds a request to answer.
      auto answer_rx = hitl->request_confirmation(call.id, call.name, call.args);
      send(run, events::ConfirmationRequired{call.id, call.name, call.args, policy.default_timeout_ms});
      // A time-out too large for the clock means no limit.
      platform::Deadline deadline;
      const auto now = platform::Clock::now();
      const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::time_point::max() - now);
      // room is the time left before the clock's largest value, so the addition can't overflow. A
      // time-out of 30000 sets the deadline 30 seconds ahead; the largest 64-bit value fails the
      // test and leaves the deadline unset.
      if (policy.default_timeout_ms < static_cast<std::uint64_t>(room.count()))
        deadline = now + std::chrono::milliseconds(policy.default_timeout_ms);
      // Blocks this thread until an answer comes, the deadline passes or the channel closes; the
      // three branches below take these in turn.
      auto answer = answer_rx.recv(deadline);
      if (answer.has_value()) {
        send(run, events::ConfirmationReceived{call.id, answer->approved, answer->reason});
        if (answer->approved) {
          outcome = execute_call(run, call);
        } else {
          outcome = refusal(fmt::format(
              "Tool '{}' execution was REJECTED by the user. Reason: {}. DO NOT retry this tool call unless the user "
              "explicitly asks you to.",
              call.name, answer->reason.value_or("No reason provided")));
        }
      } else if (answer.status == platform::RecvStatus::Timeout) {
        hitl->check_timeouts();
        // Only AutoApprove lets a timed-out call run; any other action refuses it.
        const bool approve = policy.timeout_action == hitl::TimeoutAction::AutoApprove;
        send(run, events::ConfirmationTimeout{call.id, approve ? "auto_approved" : "rejected"});
        if (approve) {
          outcome = execute_call(run, call);
        } else {
          outcome = refusal(fmt::format(
              "Tool '{}' execution was REJECTED: user confirmation timed out after {}ms. DO NOT retry this tool call "
              "\xE2\x80\x94 the user did not approve it. Inform the user that the operation requires their approval "
              "and ask them to try again.",
              call.name, policy.default_timeout_ms));
        }
      } else {
        // The channel closed without an answer. The policy's time-out action isn't consulted, so
        // even AutoApprove doesn't run the call here.
        send(run, events::ConfirmationTimeout{call.id, "rejected"});
        outcome = refusal(fmt::format("Tool '{}' confirmation failed: confirmation channel closed", call.name));
      }
      break;
    }
  }
  finish_call(run, call, std::move(outcome), started);
}

// The shared ending for calls that ran and calls that were refused. Sanitizing comes early because
// the hook, the memory, the event and the conversation all take t.output after it.
void AgentLoop::finish_call(RunState& run, const llm::ToolCall& call, ToolTuple t,
                            platform::Clock::time_point started) {
  telemetry::record_tool_result(t.exit_code, std::chrono::milliseconds(elapsed_ms(started)));
  if (config.security_provider) t.output = config.security_provider->sanitize_output(t.output);

  // One line per call, such as "bash:{"x":1} => ok", which later pre-tool-use hooks receive. Past
  // RECENT_TOOLS_LIMIT the oldest lines are dropped.
  run.recent_tools.push_back(
      fmt::format("{}:{} => {}", call.name, compact_args(call.args), t.is_error ? "error" : "ok"));
  while (run.recent_tools.size() > RECENT_TOOLS_LIMIT) run.recent_tools.pop_front();

  fire_post_tool_use(run.session_text, call.name, call.args, t.output, t.exit_code == 0, elapsed_ms(started));

  if (config.memory) {
    const bool success = t.exit_code == 0;
    // Memory outlives the run and is read back into later prompts: it keeps
    // the prompt as redacted as the output beside it.
    const std::string prompt =
        config.security_provider ? config.security_provider->sanitize_output(run.effective_prompt) : run.effective_prompt;
    // A failed store costs only a warning; the tool has already run, and its result must still
    // reach the host and the model below.
    try {
      if (success) config.memory->remember_success(prompt, {call.name}, t.output);
      else config.memory->remember_failure(prompt, t.output, {call.name});
      // Sent only when the store accepted the item. The importance and first tag repeat those set
      // in remember_success and remember_failure.
      send(run, events::MemoryStored{platform::uuid_v4(), success ? "success" : "failure", success ? 0.8f : 0.9f,
                                     {success ? "success" : "failure", call.name}});
    } catch (const std::exception& e) {
      log::warn(LOG_TARGET, fmt::format("Failed to store memory after tool execution: {}", e.what()));
    }
  }

  send(run, events::ToolEnd{call.id, call.name, t.output, t.exit_code, t.metadata});
  // The result carries the call's id, which ties it to the model's request; images need the other
  // constructor.
  run.conversation.push_back(t.images.empty()
                                 ? llm::Message::tool_result(call.id, t.output, t.is_error)
                                 : llm::Message::tool_result_with_images(call.id, t.output, t.images, t.is_error));
}

}  // namespace zuv::agent
