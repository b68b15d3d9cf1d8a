#pragma once
// Shared set-up of the agent loop tests: a scripted model, a real tool
// executor on a temporary workspace, an allow-all permission table and an
// event log that drains the run's channel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "skills/skills.hpp"
#include "support/agent/agent_fakes.hpp"
#include "support/agent/event_log.hpp"
#include "support/llm/scripted_llm.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"

namespace zuv::agent::test {

using testing::ScriptedAnswer;

using testing::EventLog;
using testing::all_of;
using testing::types_of;

struct Call {
  std::string id;
  std::string name;
  Value args;
};

// An assistant answer with several tool calls (and optional text first).
inline ScriptedAnswer tool_calls(const std::vector<Call>& calls, std::string text = "") {
  ScriptedAnswer a = ScriptedAnswer::text(text);
  a.response.message.content.clear();
  if (!text.empty()) a.response.message.content.push_back(llm::ContentBlock::text(text));
  for (const auto& c : calls) a.response.message.content.push_back(llm::ContentBlock::tool_use(c.id, c.name, c.args));
  a.response.stop_reason = "tool_use";
  return a;
}

// The real client of `provider` ("anthropic" or "openai") for a loopback model server.
inline std::shared_ptr<llm::LlmClient> provider_client(const std::string& provider, const std::string& url,
                                                       const retry::RetryConfig& policy = {}) {
  if (provider == "anthropic") {
    auto client = std::make_shared<llm::AnthropicClient>(llm::AnthropicClient("k", "m").with_base_url(url));
    client->retry_config = policy;
    return client;
  }
  auto client = std::make_shared<llm::OpenAiClient>(llm::OpenAiClient("k", "m").with_base_url(url));
  client->retry_config = policy;
  return client;
}

// Runs each case on a thread of its own (the cases are independent and
// mostly wait) and gives their outcomes in the order of the cases.
template <class Case, class Run>
auto side_by_side(const std::vector<Case>& cases, const Run& run) {
  using Outcome = decltype(run(cases.front()));
  std::vector<std::future<Outcome>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [&run, c] { return run(c); }));
  std::vector<Outcome> out;
  for (auto& r : runs) out.push_back(r.get());
  return out;
}

// The outcome of one run: its result or its error text, and its events.
// A registry whose one instruction skill allows only the tools of `allowed_tools`.
inline std::shared_ptr<skills::SkillRegistry> skills_allowing(std::string allowed_tools) {
  auto registry = skills::SkillRegistry::create();
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "restricted";
  skill->allowed_tools = std::move(allowed_tools);
  registry->register_unchecked(skill);
  return registry;
}

struct RunOutcome {
  std::optional<AgentResult> result;
  std::optional<std::string> error;
  std::vector<AgentEvent> events;

  std::vector<std::string> types() const { return types_of(events); }
};

class LoopTest : public ::testing::Test {
 protected:
  testing::TempWorkspace ws;
  std::shared_ptr<testing::ScriptedLlmClient> llm = std::make_shared<testing::ScriptedLlmClient>();
  std::shared_ptr<tools::ToolExecutor> exec = tools::new_with_command_env_opt(ws.str(), nullptr);
  std::shared_ptr<testing::TablePermissions> permissions = std::make_shared<testing::TablePermissions>();
  AgentConfig config;

  // The turn cycle is under test: runs go to it directly, without planning.
  LoopTest() {
    config.permission_checker = permissions;
    config.planning_mode = prompts::PlanningMode::Disabled;
  }

  AgentLoop make_loop() { return AgentLoop(llm, exec, tools::ToolContext(ws.path()), config); }

  RunOutcome run(const std::string& prompt, bool listen = true, std::vector<llm::Message> history = {},
                 std::optional<platform::CancellationToken> cancel = std::nullopt,
                 std::optional<std::string> session_id = std::nullopt) {
    AgentLoop loop = make_loop();
    return run_on(loop, prompt, listen, std::move(history), std::move(cancel), std::move(session_id));
  }

  RunOutcome run_on(AgentLoop& loop, const std::string& prompt, bool listen = true,
                    std::vector<llm::Message> history = {},
                    std::optional<platform::CancellationToken> cancel = std::nullopt,
                    std::optional<std::string> session_id = std::nullopt) {
    RunOutcome out;
    EventLog log;
    OptEventSender tx;
    if (listen) tx = log.sender();
    try {
      out.result = platform::block_on(loop.run({.history = history,
                                                .prompt = prompt,
                                                .session_id = session_id,
                                                .event_tx = std::move(tx),
                                                .cancel = std::move(cancel).value_or(platform::CancellationToken())}));
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    if (listen) out.events = log.wait_closed();
    return out;
  }
};

}  // namespace zuv::agent::test
