#include "agent/skill_runner.hpp"

#include "platform/error.hpp"

namespace zuv::agent {

namespace {

platform::Async<tools::SkillChildResult> run_child(AgentLoop loop, std::string prompt,
                                                   std::optional<platform::CancellationToken> cancel) {
  // A named request: the compiler mishandles a braced temporary in a co_await.
  RunRequest request{.prompt = std::move(prompt), .cancel = cancel.value_or(platform::CancellationToken())};
  AgentResult r = co_await loop.run(std::move(request));
  co_return tools::SkillChildResult{std::move(r.text), r.usage, r.tool_calls_count};
}

}  // namespace

tools::SkillChildRunner skill_child_runner(std::shared_ptr<llm::LlmClient> llm_client,
                                           const std::shared_ptr<tools::ToolExecutor>& tool_executor,
                                           AgentConfig config) {
  // The runner lives in the executor's own registry (inside the skill tool),
  // so it holds the executor weakly: a strong handle would keep both alive.
  std::weak_ptr<tools::ToolExecutor> weak_executor = tool_executor;
  return [llm_client = std::move(llm_client), weak_executor = std::move(weak_executor),
          config = std::move(config)](tools::SkillChildRun run) {
    auto tool_executor = weak_executor.lock();
    if (!tool_executor) throw zuv::Error("tool executor is gone");
    AgentConfig child = config.clone();
    child.prompt_slots.role = run.role;
    child.permission_checker = run.permission_checker;
    child.skill_registry = run.skill_registry;
    AgentLoop loop(llm_client, tool_executor, run.tool_context, std::move(child));
    return run_child(std::move(loop), std::move(run.prompt), run.tool_context.cancel);
  };
}

}  // namespace zuv::agent
