#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/call_relay.hpp"
#include "agent/planned_run.hpp"
#include "agent/run_state.hpp"
#include "base/base.hpp"
#include "planning/llm_planner.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::agent {

namespace log = platform::log;

namespace {

constexpr std::string_view PLAN_PROMPT_TEMPLATE = "Goal: {goal}\n\nExecute the following plan step by step:\n{steps}\n";
constexpr std::string_view STEP_PROMPT_TEMPLATE = "Execute step {step_num}: {description}\n";
constexpr std::string_view PARALLEL_SUMMARY_TEMPLATE =
    "The following steps were executed in parallel:\n{results}\n\nContinue with the next steps.\n";

// A plan's own events, held until it next waits and then handed on as a
// run's are: a listener without room makes the plan wait, not its thread. A
// receiver that is gone loses them; the plan goes on.
struct PlanEvents {
  const OptEventSender& tx;
  std::vector<AgentEvent> held;

  void add(AgentEvent event) {
    if (tx) held.push_back(std::move(event));
  }
  HandOn hand_on() { return HandOn(tx, held); }
};

std::string step_prompt(std::uint64_t step_number, const std::string& description) {
  const std::string num = std::to_string(step_number);
  return prompts::render(STEP_PROMPT_TEMPLATE, {{"step_num", num}, {"description", description}});
}

struct StepOutcome {
  std::string step_id;
  std::uint64_t step_number = 0;
  std::optional<AgentResult> result;
  std::string error;  // when result is absent
  ErrorKind ending = ErrorKind::Internal;  // run_error_kind of the failure: other than Internal, it ends the plan
  bool panicked = false;  // the step ended with something other than an error
};

// A planner call that ran out of time, or that the provider refused, ends the
// run instead of leaving it to a fallback, whose steps would meet the same
// silent model or the same refusal again.
void end_if_final(std::string_view what, const std::exception& e) {
  if (ends_run(e)) throw Error(run_error_kind(e), fmt::format("{}: {}", what, zuv::error_text(e)));
}

std::size_t count_status(const planning::ExecutionPlan& plan, planning::TaskStatus status) {
  return static_cast<std::size_t>(std::count_if(plan.steps.begin(), plan.steps.end(),
                                                [&](const planning::Task& t) { return t.status == status; }));
}

}  // namespace

platform::Async<bool> decide_planning(const AgentConfig& config, llm::LlmClient& client, std::string prompt,
                                      const platform::CancellationToken* cancel) {
  switch (config.planning_mode) {
    case prompts::PlanningMode::Disabled: co_return false;
    case prompts::PlanningMode::Enabled: co_return true;
    case prompts::PlanningMode::Auto: break;
  }
  const prompts::StyleDetection detected = prompts::detect_with_confidence(prompt);
  prompts::AgentStyle style = detected.style;
  if (detected.confidence == prompts::DetectionConfidence::Low) {
    std::optional<Error> failure;
    try {
      style = co_await prompts::detect_with_llm(client, prompt, cancel);
    } catch (const std::exception& e) {
      failure = Error::wrap("LLM intent classification failed", e);
    }
    if (!failure) {
      log::debug(LOG_TARGET, "Intent classified via LLM",
                 {{"intent.classification", std::string(prompts::agent_style_name(style))},
                  {"intent.source", "llm"}});
    } else {
      if (ends_run(*failure)) throw Error(failure->kind(), zuv::error_text(*failure));
      log::warn(LOG_TARGET, "LLM intent classification failed, using keyword detection",
                {{"error", std::string(failure->what())}});
    }
  }
  co_return style == prompts::AgentStyle::GeneralPurpose || style == prompts::AgentStyle::Plan;
}

namespace {

// A planner call's answer, or the fallback once the failure is logged (a
// failure that ends_run ends the run instead).
template <class T, class Fallback>
platform::Async<T> or_fallback(platform::Async<T> call, std::string_view what, Fallback fallback) {
  std::optional<T> answer;
  std::exception_ptr failure;
  try {
    answer.emplace(co_await std::move(call));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (answer) co_return std::move(*answer);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    end_if_final(what, e);
    log::warn(LOG_TARGET, fmt::format("{}, using fallback: {}", what, e.what()));
  }
  co_return fallback();
}

}  // namespace

platform::Async<planning::AgentGoal> extract_goal(llm::LlmClient& client, std::string prompt,
                                                  const platform::CancellationToken* cancel) {
  return or_fallback(planning::LlmPlanner::extract_goal(client, prompt, cancel), "LLM goal extraction failed",
                     [prompt] { return planning::LlmPlanner::fallback_goal(prompt); });
}

platform::Async<planning::ExecutionPlan> make_plan(llm::LlmClient& client, std::string prompt,
                                                   const platform::CancellationToken* cancel) {
  return or_fallback(planning::LlmPlanner::create_plan(client, prompt, cancel), "LLM plan creation failed",
                     [prompt] { return planning::LlmPlanner::fallback_plan(prompt); });
}

platform::Async<bool> check_goal_achievement(llm::LlmClient& client, planning::AgentGoal goal, std::string state,
                                             const platform::CancellationToken* cancel) {
  auto fallback = [&] { return planning::LlmPlanner::fallback_check_achievement(goal, state); };
  platform::Async<planning::AchievementResponse> check = or_fallback(
      planning::LlmPlanner::check_achievement(client, goal, state, cancel), "LLM achievement check failed", fallback);
  const planning::AchievementResponse r = co_await std::move(check);
  co_return r.achieved;
}

// The planner's calls are awaited; the steps are coroutines.
platform::Async<AgentResult> AgentLoop::execute_with_planning(llm::History history, std::string prompt,
                                                              OptEventSender event_tx,
                                                              platform::CancellationToken cancel, EventRelay* relay) {
  const AgentConfig& config = *parts_->config;
  llm::LlmClient& client = *llm_client_;
  PlanEvents plan_events{event_tx, {}};
  plan_events.add(events::PlanningStart{prompt});
  co_await plan_events.hand_on();

  // A planner call that the token ended leaves only a fallback, which is of
  // no use to a cancelled run.
  auto stop_if_cancelled = [&] {
    if (cancel.is_cancelled()) throw Error::cancelled();
  };

  std::optional<planning::AgentGoal> goal;
  if (config.goal_tracking) {
    stop_if_cancelled();
    goal = co_await extract_goal(client, prompt, &cancel);
    stop_if_cancelled();
    plan_events.add(events::GoalExtracted{*goal});
    co_await plan_events.hand_on();
  }

  stop_if_cancelled();
  planning::ExecutionPlan the_plan = co_await make_plan(client, prompt, &cancel);
  stop_if_cancelled();
  const std::uint64_t estimated = the_plan.estimated_steps;
  plan_events.add(events::PlanningEnd{the_plan, estimated});
  co_await plan_events.hand_on();

  const auto started = std::chrono::steady_clock::now();
  AgentResult result = co_await execute_plan(std::move(history), std::move(the_plan), event_tx, cancel);

  if (relay) co_await relay->finish();
  plan_events.add(events::AgentEnd{result.text, result.usage, std::nullopt});
  co_await plan_events.hand_on();

  bool achieved = false;
  if (goal)
    achieved = co_await check_goal_achievement(client, *goal, std::string(result.text), &cancel);
  if (achieved) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    plan_events.add(events::GoalAchieved{goal->description, result.messages.size(),
                                    static_cast<std::int64_t>(elapsed.count())});
    co_await plan_events.hand_on();
  }
  co_return result;
}

// One plan's execution: the plan with its steps' states, the conversation the
// steps add to, and what they used. Lives in execute_plan's frame.
class PlanRun {
 public:
  PlanRun(AgentLoop& loop, llm::History history, planning::ExecutionPlan the_plan, const OptEventSender& event_tx,
          const platform::CancellationToken& cancel);

  // A step ready alone runs on the plan's conversation and continues it.
  platform::Async<void> run_alone(planning::Task& step);
  // Steps ready together run side by side in child loops on the conversation
  // so far; a summary of their answers continues it. Throws the first failure
  // that ends the plan.
  platform::Async<void> run_side_by_side(const std::vector<planning::Task*>& ready);
  void report_progress();
  // Hands on the plan's events held so far; awaited before the plan waits.
  HandOn hand_on() { return events_.hand_on(); }
  // The conversation's last answer with what the steps used.
  AgentResult result() &&;

  planning::ExecutionPlan plan;
  std::optional<std::string> last_error;  // of the last step that failed

 private:
  static platform::Async<void> run_child_step(AgentLoop child, llm::History history, OptEventSender tx,
                                              platform::CancellationToken token, std::string id, std::string content,
                                              std::uint64_t number, platform::Sender<StepOutcome> out);
  // A side-by-side step's outcome into the plan (a completed one's answer
  // into `answers`); gives the failure that ends the plan, if it is one.
  std::optional<Error> take_outcome(StepOutcome& done, std::vector<std::string>& answers);
  std::uint64_t number_of(const planning::Task& step) const {
    return static_cast<std::uint64_t>(&step - plan.steps.data()) + 1;
  }
  void started(planning::Task& step);
  void completed(const std::string& id, std::uint64_t number, const AgentResult& r);
  void failed(const std::string& id, std::uint64_t number, const std::string& error);

  AgentLoop& loop_;
  const OptEventSender& event_tx_;
  PlanEvents events_;
  const platform::CancellationToken& cancel_;
  const std::uint64_t total_steps_;
  llm::History conversation_;
  llm::TokenUsage usage_;
  std::uint64_t tool_calls_ = 0;
};

PlanRun::PlanRun(AgentLoop& loop, llm::History history, planning::ExecutionPlan the_plan,
                 const OptEventSender& event_tx, const platform::CancellationToken& cancel)
    : plan(std::move(the_plan)),
      loop_(loop),
      event_tx_(event_tx),
      events_{event_tx, {}},
      cancel_(cancel),
      total_steps_(plan.steps.size()),
      conversation_(std::move(history)) {
  std::string step_list;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (i) step_list += "\n";
    step_list += fmt::format("{}. {}", i + 1, plan.steps[i].content);
  }
  conversation_.push_back(
      llm::Message::user(prompts::render(PLAN_PROMPT_TEMPLATE, {{"goal", plan.goal}, {"steps", step_list}})));
}

void PlanRun::started(planning::Task& step) {
  step.status = planning::TaskStatus::InProgress;
  events_.add(events::StepStart{step.id, step.content, number_of(step), total_steps_});
}

void PlanRun::completed(const std::string& id, std::uint64_t number, const AgentResult& r) {
  usage_.prompt_tokens += r.usage.prompt_tokens;
  usage_.completion_tokens += r.usage.completion_tokens;
  usage_.total_tokens += r.usage.total_tokens;
  tool_calls_ += r.tool_calls_count;
  plan.mark_status(id, planning::TaskStatus::Completed);
  events_.add(events::StepEnd{id, planning::TaskStatus::Completed, number, total_steps_});
}

void PlanRun::failed(const std::string& id, std::uint64_t number, const std::string& error) {
  log::error(LOG_TARGET, fmt::format("Plan step '{}' failed: {}", id, error));
  plan.mark_status(id, planning::TaskStatus::Failed);
  events_.add(events::StepEnd{id, planning::TaskStatus::Failed, number, total_steps_});
  last_error = error;
}

void PlanRun::report_progress() {
  const auto completed = static_cast<std::uint64_t>(count_status(plan, planning::TaskStatus::Completed));
  const float progress = total_steps_ ? static_cast<float>(completed) / static_cast<float>(total_steps_) : 0.0f;
  events_.add(events::GoalProgress{plan.goal, progress, completed, total_steps_});
}

platform::Async<void> PlanRun::run_alone(planning::Task& step) {
  const std::string id = step.id;
  const std::uint64_t number = number_of(step);
  started(step);
  co_await hand_on();
  const platform::CancellationToken step_token = cancel_.child_token();
  std::exception_ptr ending;
  try {
    const std::string text = step_prompt(number, step.content);
    conversation_.seal();
    AgentResult r = co_await loop_.run_turns(conversation_, text, text, std::nullopt, event_tx_, step_token, {});
    conversation_ = std::move(r.messages);
    completed(id, number, r);
  } catch (const std::exception& e) {
    failed(id, number, e.what());
    if (ends_run(e)) ending = std::current_exception();
  }
  co_await hand_on();
  if (ending) std::rethrow_exception(ending);
}

platform::Async<void> PlanRun::run_child_step(AgentLoop child, llm::History history, OptEventSender tx,
                                              platform::CancellationToken token, std::string id, std::string content,
                                              std::uint64_t number, platform::Sender<StepOutcome> out) {
  StepOutcome outcome;
  outcome.step_id = std::move(id);
  outcome.step_number = number;
  try {
    const std::string text = step_prompt(number, content);
    outcome.result =
        co_await child.run_turns(std::move(history), text, text, std::nullopt, std::move(tx), token, {});
  } catch (const Error& e) {
    outcome.error = e.what();
    outcome.ending = run_error_kind(e);
  } catch (const std::runtime_error& e) {
    outcome.error = e.what();
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (const std::exception& e) {
    outcome.panicked = true;
    outcome.error = e.what();
  } catch (...) {
    outcome.panicked = true;
    outcome.error = "unknown exception";
  }
  out.send(std::move(outcome));
}

std::optional<Error> PlanRun::take_outcome(StepOutcome& done, std::vector<std::string>& answers) {
  if (done.panicked) {
    log::error(LOG_TARGET, fmt::format("JoinSet task panicked: {}", done.error));
    return std::nullopt;
  }
  if (!done.result) {
    std::optional<Error> ending;
    if (done.ending != ErrorKind::Internal) ending.emplace(done.ending, done.error);
    failed(done.step_id, done.step_number, done.error);
    return ending;
  }
  answers.push_back(fmt::format("- Step {} ({}): {}", done.step_number, done.step_id, done.result->text.view()));
  completed(done.step_id, done.step_number, *done.result);
  return std::nullopt;
}

platform::Async<void> PlanRun::run_side_by_side(const std::vector<planning::Task*>& ready) {
  for (planning::Task* step : ready) started(*step);
  co_await hand_on();
  // Each step is a coroutine of its own; their outcomes come in the order they end.
  auto [done_tx, done_rx] = platform::unbounded_channel<StepOutcome>();
  conversation_.seal();  // the steps share it
  for (planning::Task* step : ready)
    platform::spawn(run_child_step(loop_, conversation_, event_tx_, cancel_.child_token(), step->id, step->content,
                                   number_of(*step), done_tx))
        .detach();
  std::vector<std::string> answers;
  std::optional<Error> final_failure;  // the first step whose failure ends the plan
  for (std::size_t left = ready.size(); left > 0; --left) {
    platform::RecvResult<StepOutcome> got = co_await platform::recv_async(done_rx);
    if (!got) break;
    std::optional<Error> ending = take_outcome(*got.value, answers);
    co_await hand_on();
    if (ending && !final_failure) final_failure = std::move(ending);
  }
  if (final_failure) throw std::move(*final_failure);
  if (answers.empty()) co_return;
  std::sort(answers.begin(), answers.end());
  std::string joined;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i) joined += "\n";
    joined += answers[i];
  }
  conversation_.push_back(llm::Message::user(prompts::render(PARALLEL_SUMMARY_TEMPLATE, {{"results", joined}})));
}

AgentResult PlanRun::result() && {
  AgentResult result;
  if (!conversation_.empty()) {
    std::string text;
    bool first = true;
    for (const auto& b : conversation_.back().content)
      if (const auto* t = b.as_text()) {
        if (!first) text += "\n";
        text += t->text;
        first = false;
      }
    result.text = std::move(text);
  }
  result.messages = std::move(conversation_).sealed();
  result.usage = usage_;
  result.tool_calls_count = tool_calls_;
  return result;
}

platform::Async<AgentResult> AgentLoop::execute_plan(llm::History history, planning::ExecutionPlan plan,
                                                     OptEventSender event_tx, platform::CancellationToken cancel) {
  const AgentConfig& config = *parts_->config;
  PlanRun run(*this, std::move(history), std::move(plan), event_tx, cancel);
  // Each pass takes at least one step out of pending, so the passes end; a
  // cancelled run starts no further pass.
  while (!cancel.is_cancelled()) {
    std::vector<planning::Task*> ready = run.plan.get_ready_steps();
    if (ready.empty()) {
      if (const std::size_t pending = run.plan.pending_count(); pending > 0)
        log::warn(LOG_TARGET,
                  fmt::format("Plan deadlock detected: {} pending steps with unresolvable dependencies", pending));
      break;
    }
    if (ready.size() == 1) co_await run.run_alone(*ready.front());
    else co_await run.run_side_by_side(ready);
    if (config.goal_tracking && event_tx) {
      run.report_progress();
      co_await run.hand_on();
    }
  }

  if (cancel.is_cancelled()) throw Error::cancelled();
  // A plan whose every attempted step failed has no answer to give: its text
  // would only be the plan prompt.
  if (run.last_error && count_status(run.plan, planning::TaskStatus::Completed) == 0) throw Error(*run.last_error);
  co_return std::move(run).result();
}

}  // namespace zuv::agent
