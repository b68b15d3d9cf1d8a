#include <algorithm>
#include <chrono>

#include <fmt/format.h>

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

void emit(const OptEventSender& tx, AgentEvent event) {
  // A receiver that is gone loses the event; the plan goes on.
  if (tx) tx->send(std::move(event));
}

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

platform::Async<bool> decide_planning_async(const AgentConfig& config, llm::LlmClient& client, std::string prompt,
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
      style = co_await prompts::detect_with_llm_async(client, prompt, cancel);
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
  return or_fallback(planning::LlmPlanner::extract_goal_async(client, prompt, cancel), "LLM goal extraction failed",
                     [prompt] { return planning::LlmPlanner::fallback_goal(prompt); });
}

platform::Async<planning::ExecutionPlan> make_plan(llm::LlmClient& client, std::string prompt,
                                                   const platform::CancellationToken* cancel) {
  return or_fallback(planning::LlmPlanner::create_plan_async(client, prompt, cancel), "LLM plan creation failed",
                     [prompt] { return planning::LlmPlanner::fallback_plan(prompt); });
}

platform::Async<bool> check_goal_achievement(llm::LlmClient& client, planning::AgentGoal goal, std::string state,
                                             const platform::CancellationToken* cancel) {
  auto fallback = [&] { return planning::LlmPlanner::fallback_check_achievement(goal, state); };
  platform::Async<planning::AchievementResponse> check = or_fallback(
      planning::LlmPlanner::check_achievement_async(client, goal, state, cancel), "LLM achievement check failed", fallback);
  const planning::AchievementResponse r = co_await std::move(check);
  co_return r.achieved;
}

// The planner's calls are awaited; the steps are coroutines.
platform::Async<AgentResult> AgentLoop::execute_with_planning(llm::History history, std::string prompt,
                                                              OptEventSender event_tx,
                                                              platform::CancellationToken cancel) {
  const AgentConfig& config = *parts_->config;
  llm::LlmClient& client = *llm_client_;
  emit(event_tx, events::PlanningStart{prompt});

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
    emit(event_tx, events::GoalExtracted{*goal});
  }

  stop_if_cancelled();
  planning::ExecutionPlan the_plan = co_await make_plan(client, prompt, &cancel);
  stop_if_cancelled();
  const std::uint64_t estimated = the_plan.estimated_steps;
  emit(event_tx, events::PlanningEnd{the_plan, estimated});

  const auto started = std::chrono::steady_clock::now();
  AgentResult result = co_await execute_plan(std::move(history), std::move(the_plan), event_tx, cancel);

  emit(event_tx, events::AgentEnd{result.text, result.usage, std::nullopt});

  bool achieved = false;
  if (goal)
    achieved = co_await check_goal_achievement(client, *goal, std::string(result.text), &cancel);
  if (achieved) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    emit(event_tx, events::GoalAchieved{goal->description, result.messages.size(),
                                        static_cast<std::int64_t>(elapsed.count())});
  }
  co_return result;
}

platform::Async<AgentResult> AgentLoop::execute_plan(llm::History history, planning::ExecutionPlan plan,
                                                     OptEventSender event_tx, platform::CancellationToken cancel) {
  const AgentConfig& config = *parts_->config;
  llm::History conversation = std::move(history);
  const std::uint64_t total_steps = plan.steps.size();
  llm::TokenUsage usage;
  std::uint64_t tool_calls = 0;
  std::optional<std::string> last_error;

  std::string step_list;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (i) step_list += "\n";
    step_list += fmt::format("{}. {}", i + 1, plan.steps[i].content);
  }
  conversation.push_back(
      llm::Message::user(prompts::render(PLAN_PROMPT_TEMPLATE, {{"goal", plan.goal}, {"steps", step_list}})));

  auto step_number_of = [&](const planning::Task* t) {
    return static_cast<std::uint64_t>(t - plan.steps.data()) + 1;
  };
  auto add_usage = [&](const AgentResult& r) {
    usage.prompt_tokens += r.usage.prompt_tokens;
    usage.completion_tokens += r.usage.completion_tokens;
    usage.total_tokens += r.usage.total_tokens;
    tool_calls += r.tool_calls_count;
  };
  auto step_failed = [&](const std::string& id, std::uint64_t number, const std::string& error) {
    log::error(LOG_TARGET, fmt::format("Plan step '{}' failed: {}", id, error));
    plan.mark_status(id, planning::TaskStatus::Failed);
    emit(event_tx, events::StepEnd{id, planning::TaskStatus::Failed, number, total_steps});
    last_error = error;
  };

  // Each pass takes at least one step out of pending, so the passes end; a
  // cancelled run starts no further pass.
  while (!cancel.is_cancelled()) {
    std::vector<planning::Task*> ready = plan.get_ready_steps();
    if (ready.empty()) {
      if (const std::size_t pending = plan.pending_count(); pending > 0)
        log::warn(LOG_TARGET,
                  fmt::format("Plan deadlock detected: {} pending steps with unresolvable dependencies", pending));
      break;
    }

    if (ready.size() == 1) {
      planning::Task* step = ready.front();
      const std::string id = step->id;
      const std::string content = step->content;
      const std::uint64_t number = step_number_of(step);
      emit(event_tx, events::StepStart{id, content, number, total_steps});
      step->status = planning::TaskStatus::InProgress;
      const platform::CancellationToken step_token = cancel.child_token();
      try {
        const std::string text = step_prompt(number, content);
        conversation.seal();
        AgentResult r = co_await run_turns(conversation, text, text, std::nullopt, event_tx, step_token, false);
        conversation = std::move(r.messages);
        add_usage(r);
        plan.mark_status(id, planning::TaskStatus::Completed);
        emit(event_tx, events::StepEnd{id, planning::TaskStatus::Completed, number, total_steps});
      } catch (const std::exception& e) {
        step_failed(id, number, e.what());
        if (ends_run(e)) throw;
      }
    } else {
      for (planning::Task* step : ready) {
        step->status = planning::TaskStatus::InProgress;
        emit(event_tx, events::StepStart{step->id, step->content, step_number_of(step), total_steps});
      }
      // Each step is a coroutine of its own; their outcomes come in the order they end.
      auto [done_tx, done_rx] = platform::unbounded_channel<StepOutcome>();
      auto step_run = [](AgentLoop child, llm::History history, OptEventSender tx, platform::CancellationToken token,
                         std::string id, std::string content, std::uint64_t number,
                         platform::Sender<StepOutcome> out) -> platform::Async<void> {
        StepOutcome outcome;
        outcome.step_id = std::move(id);
        outcome.step_number = number;
        try {
          const std::string text = step_prompt(number, content);
          outcome.result =
              co_await child.run_turns(std::move(history), text, text, std::nullopt, std::move(tx), token, false);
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
      };
      conversation.seal();  // the steps share it
      for (planning::Task* step : ready)
        platform::spawn(step_run(*this, conversation, event_tx, cancel.child_token(), step->id, step->content,
                                 step_number_of(step), done_tx))
            .detach();
      std::vector<std::string> lines;
      std::optional<Error> final_failure;  // the first step whose failure ends the plan
      for (std::size_t left = ready.size(); left > 0; --left) {
        platform::RecvResult<StepOutcome> got = co_await platform::recv_async(done_rx);
        if (!got) break;
        StepOutcome* done = &*got.value;
        if (done->panicked) {
          log::error(LOG_TARGET, fmt::format("JoinSet task panicked: {}", done->error));
          continue;
        }
        if (!done->result) {
          if (done->ending != ErrorKind::Internal && !final_failure) final_failure = Error(done->ending, done->error);
          step_failed(done->step_id, done->step_number, done->error);
          continue;
        }
        add_usage(*done->result);
        plan.mark_status(done->step_id, planning::TaskStatus::Completed);
        lines.push_back(
            fmt::format("- Step {} ({}): {}", done->step_number, done->step_id, done->result->text.view()));
        emit(event_tx,
             events::StepEnd{done->step_id, planning::TaskStatus::Completed, done->step_number, total_steps});
      }
      if (final_failure) throw std::move(*final_failure);
      if (!lines.empty()) {
        std::sort(lines.begin(), lines.end());
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i) joined += "\n";
          joined += lines[i];
        }
        conversation.push_back(llm::Message::user(prompts::render(PARALLEL_SUMMARY_TEMPLATE, {{"results", joined}})));
      }
    }

    if (config.goal_tracking && event_tx) {
      const auto completed = static_cast<std::uint64_t>(count_status(plan, planning::TaskStatus::Completed));
      const float progress =
          total_steps ? static_cast<float>(completed) / static_cast<float>(total_steps) : 0.0f;
      emit(event_tx, events::GoalProgress{plan.goal, progress, completed, total_steps});
    }
  }

  if (cancel.is_cancelled()) throw Error::cancelled();
  // A plan whose every attempted step failed has no answer to give: its text
  // would only be the plan prompt.
  if (last_error && count_status(plan, planning::TaskStatus::Completed) == 0) throw Error(*last_error);

  AgentResult result;
  if (!conversation.empty()) {
    std::string text;
    bool first = true;
    for (const auto& b : conversation.back().content)
      if (const auto* t = b.as_text()) {
        if (!first) text += "\n";
        text += t->text;
        first = false;
      }
    result.text = std::move(text);
  }
  result.messages = std::move(conversation).sealed();
  result.usage = usage;
  result.tool_calls_count = tool_calls;
  co_return result;
}

}  // namespace zuv::agent
