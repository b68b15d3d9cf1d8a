/*
 * Drives one sub-agent from Running to a final state, turning a session's streamed events into
 * orchestrator events. run() chooses the session run or the placeholder and turns its result or
 * exception into the final state and a completion event. With an agent, a session is opened,
 * entered in the shared registry, relayed to its end and taken out again. Control signals are
 * applied by the same coroutine between two events or steps, so a signal never interrupts the
 * handling of an event. State, activity and events go out through SubAgentShared, which the
 * handles read at the same time.
 */
#include "orchestrator/internal/run.hpp"

#include "agent_api/agent_api.hpp"
#include "base/base.hpp"
#include "security/security.hpp"
#include "platform/await.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"
#include "session/session.hpp"
#include "subagent/subagent.hpp"

namespace zuv::orchestrator {

namespace {

using SteadyClock = std::chrono::steady_clock;

// While paused, the relay wakes this often to look for a resume or a cancel, so either may act
// about this much later.
constexpr auto kAgentPausePoll = std::chrono::milliseconds(50);
// Serves as each of the two sleeps in a placeholder step and as its pause poll; five unpaused
// steps take about 5 x 2 x 100 ms = 1 s.
constexpr auto kPlaceholderTick = std::chrono::milliseconds(100);
// How long the relay waits for the session's next event before it looks at
// the control channel again, so that signals act while a turn is running.
constexpr auto kControlPoll = std::chrono::milliseconds(25);
constexpr const char* kPausedReason = "Paused by orchestrator";

[[noreturn]] void fail(std::string message) { throw CodeError::internal(std::move(message)); }
[[noreturn]] void fail_cancelled() { fail("Cancelled by orchestrator"); }

// `definition` may be null, when the registry does not know the agent type; then only the config
// shapes the options. Settings the config leaves out are not touched, so the defaults of
// SessionOptions stand.
agent_api::SessionOptions session_options(const SubAgentConfig& config, const subagent::AgentDefinition* definition) {
  agent_api::SessionOptions options;
  for (const auto& dir : config.agent_dirs) options = std::move(options).with_agent_dir(dir);
  for (const auto& dir : config.skill_dirs) options.skill_dirs.emplace_back(dir);
  // Permissive installs a policy that allows whatever no deny rule matches. Without it no checker
  // is set here at all.
  if (config.permissive) {
    permissions::PermissionPolicy policy;
    policy.default_decision = permissions::PermissionDecision::Allow;
    policy.enabled = true;
    policy = std::move(policy).with_deny_all(config.permissive_deny);
    // The definition's deny rules still hold; its allow and ask rules do not.
    if (definition)
      for (const auto& rule : definition->permissions.deny) policy = std::move(policy).with_deny(rule.rule);
    options = std::move(options).with_permission_checker(
        std::make_shared<permissions::PermissionPolicy>(std::move(policy)));
  }
  if (config.max_steps) options.max_tool_rounds = *config.max_steps;
  if (config.lane_config) options = std::move(options).with_queue_config(*config.lane_config);
  return options;
}

}  // namespace

// Unparsable input is not an error: `{"path":"a"}` gives an object, ` ls -la ` gives the string
// "ls -la", and JSON cut off in the middle is kept as its raw text.
Value parse_tool_args(std::string_view text) {
  const std::string_view trimmed = platform::trim(text);
  if (trimmed.empty()) return nullptr;
  try {
    return json::from_str<Value>(trimmed);
  } catch (const std::exception&) {
    return std::string(trimmed);
  }
}

// A call that took less than a millisecond counts as 1, and so does one whose start is unknown,
// for which the relay passes the current time.
std::uint64_t tool_duration_ms(SteadyClock::time_point started_at) {
  const std::int64_t ms = platform::whole_millis(SteadyClock::now() - started_at);
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms);
}

// `shared` must not be null, since id() and every publication go through it. A null `agent` is
// valid and selects the placeholder run.
SubAgentWrapper::SubAgentWrapper(SubAgentConfig config, std::shared_ptr<const agent_api::Agent> agent,
                                 std::shared_ptr<const SubAgentShared> shared,
                                 platform::Receiver<ControlSignal> control_rx, SharedSessions sessions)
    : config_(std::move(config)),
      agent_(std::move(agent)),
      shared_(std::move(shared)),
      control_rx_(std::move(control_rx)),
      sessions_(std::move(sessions)) {}

platform::Async<std::string> SubAgentWrapper::run() {
  // Whatever ends this frame early (a failure while publishing, say) must not
  // leave the sub-agent looking active forever.
  struct FinalGuard {
    const SubAgentShared& shared;
    ~FinalGuard() {
      // A destructor that throws while another exception unwinds the frame would terminate the
      // program, so a failure to publish is swallowed here.
      try {
        if (!shared.state().is_final()) shared.update_state(SubAgentState::error("SubAgent task ended unexpectedly"));
      } catch (...) {
      }
    }
  } guard{*shared_};

  shared_->update_state(SubAgentState::running());
  const auto start = SteadyClock::now();
  std::optional<std::string> output;
  std::optional<CodeError> failure;
  try {
    if (agent_) output = co_await execute_with_agent(*agent_);
    else output = co_await execute_placeholder();
  } catch (const std::exception&) {
    // Kept as a value, so that success and failure share the steps below: taking the duration and
    // closing the channel. An exception not derived from std::exception passes by, and the guard
    // sets the final state.
    failure = CodeError::from_current();
  }
  const auto duration_ms = static_cast<std::uint64_t>(platform::whole_millis(SteadyClock::now() - start));
  // No signal is read from here on: close the channel before the final state
  // is published, so a signal sent once a waiter has seen the end fails.
  control_rx_.close();
  // The state changes before the completion event goes out, so whoever reacts to that event
  // already reads a final state.
  if (output) {
    shared_->update_state(SubAgentState::completed(true, *output));
    emit(events::SubAgentCompleted{.id = id(), .success = true, .output = *output, .duration_ms = duration_ms});
    co_return std::move(*output);
  }
  // Without an output the catch block has run, so `failure` is set here.
  const std::string text = failure->display();
  // A cancelled sub-agent keeps its Cancelled state.
  if (shared_->state().kind != SubAgentState::Kind::Cancelled) shared_->update_state(SubAgentState::error(text));
  emit(events::SubAgentCompleted{.id = id(), .success = false, .output = text, .duration_ms = duration_ms});
  throw *failure;
}

// Signals act in the order they were queued: a pause with a resume behind it ends as Running
// within one call. A cancel throws out of the loop, so signals queued behind it are not applied.
void SubAgentWrapper::drain_control() {
  for (;;) {
    auto r = control_rx_.try_recv();
    if (r.status != platform::RecvStatus::Value) return;
    handle_control_signal(*r.value);
  }
}

void SubAgentWrapper::handle_control_signal(const ControlSignal& signal) {
  emit(events::ControlSignalReceived{id(), signal});
  // The cancel is only noted inside the visit and thrown after it, so that the applied event is
  // still published first.
  bool cancelled = false;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, signals::Pause>) {
          shared_->update_state(SubAgentState::paused());
        } else if constexpr (std::is_same_v<S, signals::Resume>) {
          shared_->update_state(SubAgentState::running());
        } else if constexpr (std::is_same_v<S, signals::Cancel>) {
          shared_->update_state(SubAgentState::cancelled());
          cancelled = true;
        } else if constexpr (std::is_same_v<S, signals::AdjustParams>) {
          if (s.max_steps) config_.max_steps = *s.max_steps;
        } else {
          // This branch takes the one kind that is left. A new signal kind without a `prompt`
          // member would not compile here, and one that has it would be treated as a prompt.
          config_.prompt += "\n" + s.prompt;
        }
      },
      signal.value);
  if (cancelled) {
    // The state is already Cancelled at this point, which is how run() knows not to replace it
    // with Error when it catches this exception.
    const std::string error = "Cancelled by orchestrator";
    emit(events::ControlSignalApplied{.id = id(), .signal = signal, .success = false, .error = error});
    fail(error);
  }
  emit(events::ControlSignalApplied{.id = id(), .signal = signal, .success = true});
}

// The start is reported late because the arguments arrive in pieces after ToolStart. With the
// deltas `{"a"` and `:1}` followed by ToolEnd, the event carries the whole object. The time
// returned is that of ToolStart, so the delay does not shorten the measured duration.
SteadyClock::time_point SubAgentWrapper::flush_tool_start(PendingToolCall& pending) {
  if (pending.start_reported) return pending.started_at;
  Value args = parse_tool_args(pending.input);
  // The event takes a copy of `args`; the activity below moves the value away, so this order
  // matters.
  emit(events::ToolExecutionStarted{id(), pending.tool_id, pending.tool_name, args});
  shared_->set_activity(SubAgentActivity::calling_tool(pending.tool_name, std::move(args)));
  pending.start_reported = true;
  return pending.started_at;
}

platform::Async<std::string> SubAgentWrapper::execute_with_agent(const agent_api::Agent& agent) {
  // Loading the definitions reads files.
  std::optional<subagent::AgentDefinition> definition = co_await platform::on_blocking_pool([&] {
    subagent::AgentRegistry registry;
    for (const auto& dir : config_.agent_dirs)
      for (auto& d : subagent::load_agents_from_dir(dir)) registry.register_agent(std::move(d));
    return registry.get(config_.agent_type);
  });
  // Must come before the definition is moved into the session, because its deny rules are read
  // here.
  agent_api::SessionOptions options = session_options(config_, definition ? &*definition : nullptr);
  std::shared_ptr<session::AgentSession> session;
  // An await stays out of a conditional expression: GCC 12 mishandles its temporaries there.
  if (definition)
    session = co_await agent.session_for_agent(config_.workspace, std::move(*definition), std::move(options));
  else
    session = co_await agent.session(config_.workspace, std::move(options));

  // From here on the orchestrator can reach the session's external tasks by id. The lock is a
  // temporary that ends with this statement, so it is not held across the relay's awaits.
  platform::write_or_recover(*sessions_)->insert_or_assign(id(), session);
  // C++ allows no co_await inside a catch handler, so the exception is stored, the clean-up
  // awaited, and the exception rethrown afterwards. The registry entry is thus removed on failure
  // too.
  std::exception_ptr failure;
  std::string output;
  try {
    output = co_await relay(*session);
  } catch (...) {
    failure = std::current_exception();
  }
  // The last hold of the session may be let go of here, which may wait (its
  // scheduler, its saver): off the loop.
  co_await platform::on_blocking_pool([&] {
    // Erasing comes first, while `session` still holds the object, so the session is not destroyed
    // under the registry's write lock.
    platform::write_or_recover(*sessions_)->erase(id());
    session.reset();
  });
  if (failure) std::rethrow_exception(failure);
  co_return output;
}

// Each round applies queued signals, checks the state, then waits briefly for one event and
// translates it. The loop ends at AgentEnd or when the stream closes; an agent error or a cancel
// leaves by exception.
platform::Async<std::string> SubAgentWrapper::relay(session::AgentSession& session) {
  session::EventStream stream = co_await platform::on_blocking_pool([&] { return session.stream(config_.prompt); });
  std::string output;
  std::uint64_t tool_calls = 0;
  // The latest tool call that has started but not ended. Input deltas are added to it, and it is
  // reported as started when a later event calls for it.
  std::optional<PendingToolCall> pending;
  auto flush = [&] {
    if (pending) flush_tool_start(*pending);
  };
  auto pass_on = [&](agent::AgentEvent event) { emit(events::SubAgentInternalEvent{id(), std::move(event)}); };

  try {
    for (;;) {
      drain_control();
      const SubAgentState state = shared_->state();
      if (state.kind == SubAgentState::Kind::Cancelled) fail_cancelled();
      // No event is taken from the stream while paused; the loop only polls for signals and goes
      // on relaying after a resume.
      if (state.kind == SubAgentState::Kind::Paused) {
        shared_->set_activity(SubAgentActivity::waiting_for_control(kPausedReason));
        co_await platform::sleep_async(kAgentPausePoll);
        continue;
      }
      auto r = co_await platform::recv_async(stream.events, platform::deadline_after(kControlPoll));
      if (r.status == platform::RecvStatus::Timeout) continue;
      // A stream that ends without AgentEnd is no failure: the text collected so far becomes the
      // output.
      if (r.status != platform::RecvStatus::Value) break;
      agent::AgentEvent& event = *r.value;
      if (event.is<agent::events::TurnStart>()) {
        shared_->set_activity(SubAgentActivity::requesting_llm(0));
        pass_on(std::move(event));
      } else if (auto* e = std::get_if<agent::events::TextDelta>(&event.value)) {
        // Reports a waiting tool call first, so that its start precedes this text in the history.
        flush();
        // `e` points into `event`, so it must be read before pass_on() moves the event away.
        output += e->text;
        pass_on(std::move(event));
      } else if (auto* e = std::get_if<agent::events::ToolStart>(&event.value)) {
        // A call whose start was never reported is dropped without an event.
        pending = PendingToolCall{.tool_id = e->id, .tool_name = e->name, .started_at = SteadyClock::now()};
      } else if (auto* e = std::get_if<agent::events::ToolInputDelta>(&event.value)) {
        if (pending) pending->input += e->delta;
        pass_on(std::move(event));
      } else if (auto* e = std::get_if<agent::events::ToolEnd>(&event.value)) {
        ++tool_calls;
        // Only a pending call with the same id supplies the start time. Otherwise the time is
        // taken now, no start event is published, and the duration comes out as 1 ms.
        const auto started = (pending && pending->tool_id == e->id) ? flush_tool_start(*pending) : SteadyClock::now();
        shared_->set_activity(SubAgentActivity::idle());
        emit(events::ToolExecutionCompleted{id(), e->id, e->name, e->output, e->exit_code, tool_duration_ms(started)});
        pending.reset();
        // The total is 0 when no step limit is set. It is read anew each time, so an adjusted
        // limit shows in the next progress event.
        emit(events::SubAgentProgress{id(), tool_calls, config_.max_steps.value_or(0),
                                      "Completed tool call " + std::to_string(tool_calls)});
      } else if (auto* e = std::get_if<agent::events::AgentEnd>(&event.value)) {
        flush();
        // The final text replaces the collected deltas: after "Let me look." and "Done", an
        // AgentEnd with "Done" gives just "Done".
        output = e->text;
        break;
      } else if (auto* e = std::get_if<agent::events::Error>(&event.value)) {
        // Thrown inside the try block, so the session is cancelled as well before run() sees the
        // error.
        fail("Agent error: " + e->message);
      } else if (auto* e = std::get_if<agent::events::ExternalTaskPending>(&event.value)) {
        // The tool call behind the task has had no ToolEnd yet, so its start is reported now,
        // before listeners learn of the waiting task.
        flush();
        emit(events::ExternalTaskPending{id(), e->task_id, e->lane, e->command_type, e->payload, e->timeout_ms});
      } else if (auto* e = std::get_if<agent::events::ExternalTaskCompleted>(&event.value)) {
        flush();
        emit(events::ExternalTaskCompleted{id(), e->task_id, e->success});
      } else {
        flush();
        pass_on(std::move(event));
      }
    }
  } catch (...) {
    // The relay stops early (cancel, failure): the session's own run, its LLM
    // call and its tools, stops with it.
    session.cancel();
    throw;
  }
  co_return output;
}

// Runs no tool and opens no session: the "read" calls, tool-1 to tool-5, exist only as events and
// activities. Signals are obeyed at the start of each step, so a cancel may wait for the two
// sleeps of the current one.
platform::Async<std::string> SubAgentWrapper::execute_placeholder() {
  for (std::uint64_t step = 1; step <= 5; ++step) {
    drain_control();
    if (shared_->state().kind == SubAgentState::Kind::Cancelled) fail_cancelled();
    // Waiting inside the step keeps its number across a pause. A cancel that arrives meanwhile
    // leaves through the exception from drain_control().
    while (shared_->state().kind == SubAgentState::Kind::Paused) {
      shared_->set_activity(SubAgentActivity::waiting_for_control(kPausedReason));
      co_await platform::sleep_async(kPlaceholderTick);
      drain_control();
    }
    const Value args{{"path", "/tmp/file.txt"}};
    shared_->set_activity(SubAgentActivity::calling_tool("read", args));
    emit(events::ToolExecutionStarted{id(), "tool-" + std::to_string(step), "read", args});
    co_await platform::sleep_async(kPlaceholderTick);
    shared_->set_activity(SubAgentActivity::requesting_llm(3));
    co_await platform::sleep_async(kPlaceholderTick);
    shared_->set_activity(SubAgentActivity::idle());
    emit(events::SubAgentProgress{id(), step, 5, "Step " + std::to_string(step) + "/5 completed"});
  }
  co_return "Placeholder result for SubAgent " + id() + " (" + config_.agent_type + ")";
}

}  // namespace zuv::orchestrator
