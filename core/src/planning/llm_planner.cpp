/*
 * Gets plans, goals and verdicts from the model in three stages: build a question, send it, parse
 * the answer. Parsing cuts the JSON object out of the text, reads it through a schema and converts
 * it into the planning types where those differ. Failures in the call or the parse are thrown with
 * a context message. The fallback functions build their results without a model, and nothing here
 * switches to them by itself, so the caller has to do so after an error.
 */
#include "planning/llm_planner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "llm/llm.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"
#include "prompts/prompts.hpp"

namespace zuv::planning {

// The keys here must match the PlanResponse and StepResponse schemas, and the complexity words
// must match complexity_from. Change them together, or answers that follow the prompt will fail to
// parse or lose their complexity.
const std::string_view LlmPlanner::PLAN_SYSTEM_PROMPT =
    "You are a planning assistant. Given a task description, create a structured execution plan. Respond with JSON "
    "only, no markdown fences. Use this schema:\n{\"goal\": \"...\", \"complexity\": "
    "\"Simple|Medium|Complex|VeryComplex\", \"steps\": [{\"id\": \"step-1\", \"description\": \"...\", \"tool\": "
    "\"bash|read|write|...\", \"dependencies\": [], \"success_criteria\": \"...\"}], \"required_tools\": [\"bash\", "
    "\"read\"]}\n";

const std::string_view LlmPlanner::GOAL_SYSTEM_PROMPT =
    "You are a goal extraction assistant. Given a task description, extract the primary goal and measurable success "
    "criteria. Respond with JSON only, no markdown fences. Use this schema:\n{\"description\": \"...\", "
    "\"success_criteria\": [\"criterion 1\", \"criterion 2\"]}\n";

// The keys named here are the fields of AchievementResponse, which is read straight from the
// answer.
const std::string_view LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT =
    "You are an evaluation assistant. Given a goal with success criteria and the current state, evaluate progress. "
    "Respond with JSON only, no markdown fences. Use this schema:\n{\"achieved\": true|false, \"progress\": "
    "0.0-1.0, \"remaining_criteria\": [\"...\"]}\n";

namespace {

// The step as the model writes it. It has no status or priority, and its description becomes the
// content of a Task.
struct StepResponse {
  std::string id;
  std::string description;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;
  std::optional<std::string> success_criteria;
};

// The complexity stays plain text so that an unexpected word does not fail the whole answer;
// complexity_from settles it later.
struct PlanResponse {
  std::string goal;
  std::string complexity;
  std::vector<StepResponse> steps;
  std::vector<std::string> required_tools;
};

struct GoalResponse {
  std::string description;
  std::vector<std::string> success_criteria;
};

// Found by argument-dependent lookup from the JSON toolkit.
const json::Schema<StepResponse>& json_schema(const StepResponse*) {
  // Built once, on the first call, so the returned reference stays valid for later calls. A step
  // needs an id and a description; the other fields may be left out.
  static const auto s = json::Record<StepResponse>("StepResponse")
                            .field("id", &StepResponse::id, json::required)
                            .field("description", &StepResponse::description, json::required)
                            .field("tool", &StepResponse::tool)
                            .field("dependencies", &StepResponse::dependencies)
                            .field("success_criteria", &StepResponse::success_criteria);
  return s;
}

const json::Schema<PlanResponse>& json_schema(const PlanResponse*) {
  static const auto s = json::Record<PlanResponse>("PlanResponse")
                            .field("goal", &PlanResponse::goal, json::required)
                            .field("complexity", &PlanResponse::complexity, json::required)
                            .field("steps", &PlanResponse::steps, json::required)
                            .field("required_tools", &PlanResponse::required_tools);
  return s;
}

const json::Schema<GoalResponse>& json_schema(const GoalResponse*) {
  static const auto s = json::Record<GoalResponse>("GoalResponse")
                            .field("description", &GoalResponse::description, json::required)
                            .field("success_criteria", &GoalResponse::success_criteria, json::required);
  return s;
}

}  // namespace

// Defined outside the unnamed namespace because its type is public, unlike the three answer types
// above.
const json::Schema<AchievementResponse>& json_schema(const AchievementResponse*) {
  static const auto s = json::Record<AchievementResponse>("AchievementResponse")
                            .field("achieved", &AchievementResponse::achieved, json::required)
                            .field("progress", &AchievementResponse::progress, json::required)
                            .field("remaining_criteria", &AchievementResponse::remaining_criteria);
  return s;
}

namespace {

// One question to the model: a user message under a system prompt, no tools.
struct Question {
  llm::History messages;
  std::optional<std::string> system;
  const char* context;  // what a failed call is wrapped in
};

Question question(std::string user_text, std::string_view system, const char* context) {
  return Question{llm::History{llm::Message::user(std::move(user_text))}, std::string(system), context};
}

// The question is held by reference, so the caller must keep it alive across the await. An error
// from the call is wrapped in the question's own context, which tells the three operations apart.
platform::Async<std::string> ask(llm::LlmClient& client, const Question& q,
                                 const platform::CancellationToken* cancel) {
  const llm::ToolList no_tools;
  try {
    llm::LlmResponse response = co_await client.complete(q.messages, q.system, no_tools, cancel);
    co_return response.message.text();
  } catch (const std::exception& e) {
    throw Error::wrap(q.context, e);
  }
}

Question plan_question(const std::string& task) {
  return question(task, LlmPlanner::PLAN_SYSTEM_PROMPT, "LLM call failed during plan creation");
}

Question goal_question(const std::string& task) {
  return question(task, LlmPlanner::GOAL_SYSTEM_PROMPT, "LLM call failed during goal extraction");
}

Question achievement_question(const AgentGoal& goal, const std::string& current_state) {
  std::string criteria;
  // Joins the criteria with "; " and no trailing separator: "a" and "b" give "a; b". An empty list
  // leaves the line in the prompt blank after its label.
  for (std::size_t i = 0; i < goal.success_criteria.size(); ++i) {
    if (i) criteria += "; ";
    criteria += goal.success_criteria[i];
  }
  return question(
      fmt::format("Goal: {}\nSuccess Criteria: {}\nCurrent State: {}", goal.description, criteria, current_state),
      LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT, "LLM call failed during achievement check");
}

// T selects the schema through the json_schema overloads. The wrapped error keeps the reader's own
// message as its cause, under a context that names the kind of answer.
template <class T>
T read_answer(std::string_view text, const char* context) {
  const std::string body = LlmPlanner::extract_json(text);
  try {
    return json::from_str<T>(body);
  } catch (const std::exception& e) {
    throw Error::wrap(context, e);
  }
}

// "Medium" and every unknown spelling share the last return. Matching is case-sensitive, so
// "simple" also gives Medium.
Complexity complexity_from(const std::string& s) {
  if (s == "Simple") return Complexity::Simple;
  if (s == "Complex") return Complexity::Complex;
  if (s == "VeryComplex") return Complexity::VeryComplex;
  return Complexity::Medium;
}

// Expects lower-cased text: a capital letter would count as a separator. The bytes of non-ASCII
// characters are separators too, which is why words_of converts the typographic apostrophe first.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '_';
}

// A typographic apostrophe (U+2019), common in model answers, counts as "'"
// so that "isn’t done" stays one negated word.
std::vector<std::string> words_of(const std::string& lower) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    // The apostrophe takes three bytes. Skipping two here, plus the loop's own step, moves past
    // all of them. Near the end of the text compare looks at fewer bytes and simply does not
    // match.
    if (lower.compare(i, 3, "\xE2\x80\x99") == 0) {
      c = '\'';
      i += 2;
    }
    if (is_word_char(c)) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next word
      // starts.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The suffix covers contractions such as "isn't" and "hasn't".
bool is_negation(const std::string& w) { return w == "not" || w == "never" || w.ends_with("n't"); }

}  // namespace

platform::Async<ExecutionPlan> LlmPlanner::create_plan(llm::LlmClient& client, std::string task,
                                                       const platform::CancellationToken* cancel) {
  // The question is a local of this coroutine, so the messages and the system prompt stay alive
  // while ask is suspended with a reference to them.
  const Question q = plan_question(task);
  const std::string answer = co_await ask(client, q, cancel);
  co_return parse_plan_response(answer);
}

platform::Async<AgentGoal> LlmPlanner::extract_goal(llm::LlmClient& client, std::string task,
                                                    const platform::CancellationToken* cancel) {
  const Question q = goal_question(task);
  const std::string answer = co_await ask(client, q, cancel);
  co_return parse_goal_response(answer);
}

platform::Async<AchievementResponse> LlmPlanner::check_achievement(llm::LlmClient& client, AgentGoal goal,
                                                                   std::string current_state,
                                                                   const platform::CancellationToken* cancel) {
  const Question q = achievement_question(goal, current_state);
  const std::string answer = co_await ask(client, q, cancel);
  co_return parse_achievement_response(answer);
}

// Models often put prose or fences around the object. For 'Sure: {"a": 1} ok' the result is '{"a":
// 1}'. If the last "}" comes before the first "{", the trimmed text is returned whole and the JSON
// reader decides.
std::string LlmPlanner::extract_json(std::string_view text) {
  const std::string_view t = platform::trim(text);
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
    return std::string(t.substr(open, close - open + 1));
  return std::string(t);
}

ExecutionPlan LlmPlanner::parse_plan_response(std::string_view text) {
  PlanResponse r = read_answer<PlanResponse>(text, "Failed to parse plan JSON from LLM response");
  ExecutionPlan plan;
  plan.goal = std::move(r.goal);
  plan.complexity = complexity_from(r.complexity);
  // Steps keep the order of the answer. Status and priority are not part of it and stay at the
  // defaults of Task.
  for (auto& s : r.steps) {
    Task t;
    t.id = std::move(s.id);
    t.content = std::move(s.description);
    t.tool = std::move(s.tool);
    t.dependencies = std::move(s.dependencies);
    t.success_criteria = std::move(s.success_criteria);
    plan.steps.push_back(std::move(t));
  }
  // Goes through add_required_tool so that a tool the model lists twice is stored once.
  for (auto& tool : r.required_tools) plan.add_required_tool(std::move(tool));
  // Counted from the steps actually read, not taken from the model.
  plan.estimated_steps = plan.steps.size();
  return plan;
}

AgentGoal LlmPlanner::parse_goal_response(std::string_view text) {
  GoalResponse r = read_answer<GoalResponse>(text, "Failed to parse goal JSON from LLM response");
  // The creation time is stamped at parsing; progress and achieved are not in the answer and keep
  // their defaults.
  AgentGoal goal = AgentGoal::create(std::move(r.description));
  goal.success_criteria = std::move(r.success_criteria);
  return goal;
}

AchievementResponse LlmPlanner::parse_achievement_response(std::string_view text) {
  AchievementResponse r =
      read_answer<AchievementResponse>(text, "Failed to parse achievement JSON from LLM response");
  // NaN compares false both ways and would survive a clamp; it means nothing.
  if (!(r.progress >= 0.0f)) r.progress = 0.0f;
  // Together with the check above this keeps progress within 0 to 1: 1.7 becomes 1 and -0.2
  // becomes 0. The achieved flag is passed on as the model gave it and is not derived from
  // progress.
  if (r.progress > 1.0f) r.progress = 1.0f;
  return r;
}

// Estimates complexity from the task's length in bytes, not characters. A task of 49 bytes gives 2
// steps, 50 gives 4, 150 gives 7 and 300 gives 10. The steps are generic and carry no
// dependencies; the task text itself is kept only in the goal.
ExecutionPlan LlmPlanner::fallback_plan(const std::string& task) {
  ExecutionPlan plan;
  std::size_t n;
  if (task.size() < 50) {
    plan.complexity = Complexity::Simple;
    n = 2;
  } else if (task.size() < 150) {
    plan.complexity = Complexity::Medium;
    n = 4;
  } else if (task.size() < 300) {
    plan.complexity = Complexity::Complex;
    n = 7;
  } else {
    plan.complexity = Complexity::VeryComplex;
    n = 10;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string num = std::to_string(i);
    Task t;
    t.id = "step-" + num;
    t.content = prompts::render("Execute step {step_num} of the plan\n", {{"step_num", num}});
    plan.steps.push_back(std::move(t));
  }
  plan.goal = task;
  plan.estimated_steps = n;
  return plan;
}

AgentGoal LlmPlanner::fallback_goal(const std::string& task) {
  AgentGoal goal = AgentGoal::create(task);
  goal.success_criteria = {"Task is completed successfully", "All requirements are met"};
  return goal;
}

AchievementResponse LlmPlanner::fallback_check_achievement(const AgentGoal& goal, std::string_view current_state) {
  // Whole words only, so "incomplete" and "unfinished" do not count, and a
  // "not" (or "not yet") in front negates the word.
  const std::vector<std::string> words = words_of(platform::to_lower(current_state));
  bool achieved = false;
  for (std::size_t i = 0; i < words.size() && !achieved; ++i) {
    const std::string& w = words[i];
    if (w != "complete" && w != "done" && w != "finished") continue;
    // Steps back over one "yet" before looking for the negation. In "not yet done" i is 2, j drops
    // to 1, and words[0] is "not", so the word is passed over. A negated word skips only itself;
    // the loop goes on to later ones.
    std::size_t j = i;
    if (j > 0 && words[j - 1] == "yet") --j;
    if (j > 0 && is_negation(words[j - 1])) continue;
    achieved = true;
  }
  AchievementResponse r;
  if (achieved) {
    r.achieved = true;
    r.progress = 1.0f;
  } else {
    // Without a positive word nothing is inferred: the goal's recorded progress is repeated and
    // all its criteria are reported as remaining.
    r.progress = goal.progress;
    r.remaining_criteria = goal.success_criteria;
  }
  return r;
}

}  // namespace zuv::planning
