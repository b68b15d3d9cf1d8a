// Run entry, background hooks, the configuration and the skill tool's child runs.
#include "agent_fixture.hpp"
#include "platform/runtime.hpp"
#include "agent/run_state.hpp"
#include "agent/skill_runner.hpp"
#include "skills/skills.hpp"
#include "support/log_capture.hpp"
#include "test_tools.hpp"

namespace zuv::agent::test {
namespace {

using hooks::HookEventType;
using platform::log::Level;

// Checks the default agent configuration and how it clones, then drives whole runs against a
// scripted model with recording hooks and captured logs. Tests on LoopTest fill `config` first,
// queue the model's answers in the order the run will ask for them, and only then start the run.
// Post-response, error and post-tool hooks fire in the background, so a test waits for the event
// before it reads the payload. The last test enters through the skill tool instead, whose child
// run draws on the same scripted model.
TEST(AgentConfigTest, Defaults) {
  AgentConfig c;
  EXPECT_EQ(c.max_tool_rounds, 50u);
  EXPECT_EQ(c.max_context_tokens, 200000u);
  EXPECT_EQ(c.max_parse_retries, 2u);
  EXPECT_EQ(c.circuit_breaker_threshold, 3u);
  EXPECT_FLOAT_EQ(c.auto_compact_threshold, 0.8f);
  EXPECT_EQ(c.max_continuation_turns, 3u);
  EXPECT_TRUE(c.continuation_enabled);
  EXPECT_FALSE(c.auto_compact);
  EXPECT_FALSE(c.goal_tracking);
  EXPECT_EQ(c.planning_mode, prompts::PlanningMode::Auto);
  // Fatal on purpose, because the next line dereferences the registry.
  ASSERT_TRUE(c.skill_registry);
  EXPECT_EQ(c.skill_registry->all().size(), 9u);
  // One combined check, so a failure here does not tell which collaborator was set.
  EXPECT_FALSE(c.security_provider || c.permission_checker || c.confirmation_manager || c.hook_executor ||
               c.memory || c.tool_timeout_ms || c.tool_index);
  EXPECT_TRUE(c.tools.empty());
  EXPECT_TRUE(c.context_providers.empty());
}

// Only the identity of a provider matters to the clone test, so query returns an empty result and
// the turn callback does nothing.
class NamedProvider : public context::ContextProvider {
 public:
  std::string name() const override { return "p"; }
  context::ContextResult query(const context::ContextQuery&) override { return {}; }
  void on_turn_complete(const std::string&, const std::string&, const std::string&) override {}
};

TEST(AgentConfigTest, ClonesAreIndependentButShareCollaborators) {
  AgentConfig a;
  a.context_providers.push_back(std::make_shared<NamedProvider>());
  a.prompt_slots.role = "r";
  AgentConfig b = a.clone();
  // Grows only the clone's vector; `a` must still hold one provider afterwards.
  b.context_providers.push_back(std::make_shared<NamedProvider>());
  b.prompt_slots.role = "other";
  EXPECT_EQ(a.context_providers.size(), 1u);
  // Compares shared pointers, not contents: both configurations must point at the very same
  // provider object.
  EXPECT_EQ(a.context_providers[0], b.context_providers[0]);
  EXPECT_EQ(a.skill_registry, b.skill_registry);
  EXPECT_EQ(a.prompt_slots.role, "r");
}

TEST_F(LoopTest, SuccessfulRunLogsAndFiresPostResponse) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  // The first count is 4294967296 + 5 = 4294967301, too large for 32 bits, so the event checked
  // below reports 5.
  llm->push(ScriptedAnswer::text("answer", {(1ull << 32) + 5, 2, 7, std::nullopt, std::nullopt}));
  // The capture must exist before the run starts, or the "started" record would be missed.
  testing::LogCapture logs;
  AgentLoop loop = make_loop();
  AgentResult r = platform::block_on(loop.run({.prompt = "hi"}));
  EXPECT_EQ(r.text, "answer");
  ASSERT_TRUE(hooks->wait_for(HookEventType::PostResponse, 1, std::chrono::seconds(10)));
  const auto pr = hooks->payloads<hooks::PostResponseEvent>().at(0);
  // A run without a session id gives the event an empty string, while the log record below writes
  // "none".
  EXPECT_EQ(pr.session_id, "");
  EXPECT_EQ(pr.response_text, "answer");
  EXPECT_EQ(pr.duration_ms, 0u);
  EXPECT_EQ(pr.usage.prompt_tokens, 5);  // the low 32 bits
  // Without this flag the loop would pass silently if no "started" record had been logged.
  bool started = false;
  for (const auto& rec : logs.records())
    if (rec.message == "zuv.agent.execute started") {
      started = true;
      EXPECT_EQ(testing::LogCapture::field_text(rec, "zuv.session.id"), "none");
      EXPECT_EQ(testing::LogCapture::field_text(rec, "zuv.agent.max_turns"), "50");
    }
  EXPECT_TRUE(started);
  EXPECT_TRUE(logs.contains(Level::Info, "zuv.agent.execute completed"));
}

TEST_F(LoopTest, FailedRunLogsAndFiresOnError) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  // With zero rounds allowed the run fails on its limit, so no model answer is queued.
  config.max_tool_rounds = 0;
  testing::LogCapture logs;
  auto out = run("hi", true, {}, std::nullopt, "sess");
  EXPECT_EQ(out.error, "Max tool rounds (0) exceeded");
  EXPECT_TRUE(logs.contains(Level::Warn, "zuv.agent.execute failed"));
  ASSERT_TRUE(hooks->wait_for(HookEventType::OnError, 1, std::chrono::seconds(10)));
  const auto e = hooks->payloads<hooks::OnErrorEvent>().at(0);
  EXPECT_EQ(e.session_id, "sess");
  EXPECT_EQ(e.error_type, hooks::ErrorType::Other);
  EXPECT_EQ(e.error_message, "Max tool rounds (0) exceeded");
  EXPECT_EQ(e.context, (Value{{"phase", "execute"}}));
  // A run ends in one of the two events: a failure must not also report a response.
  EXPECT_TRUE(hooks->events_of(HookEventType::PostResponse).empty());
}

TEST_F(LoopTest, ExecuteFromMessagesAddsNoMessage) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  llm->push(ScriptedAnswer::text("seen"));
  std::vector<llm::Message> messages = {llm::Message::user("first question"),
                                        llm::Message::user_with_attachments("", {llm::Attachment{"img", "image/png"}})};
  testing::LogCapture logs;
  AgentLoop loop = make_loop();
  AgentResult r = platform::block_on(loop.run({.history = messages, .scope = agent::RunScope::FromHistory}));
  // Two messages from the history plus the model's answer; a prompt added by the loop would make
  // it four.
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[1], messages[1]);
  EXPECT_EQ(llm->calls().at(0).messages, messages);
  // Read without waiting, so this event must already be recorded when the run returns.
  const auto pre = hooks->payloads<hooks::PrePromptEvent>().at(0);
  // The last user message holds only an attachment, hence no text; "first question" must not be
  // taken in its place.
  EXPECT_EQ(pre.prompt, "");
  EXPECT_TRUE(logs.contains("zuv.agent.execute_from_messages completed"));
  // No run-level hooks here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(hooks->events_of(HookEventType::PostResponse).empty());
}

TEST_F(LoopTest, SlowAndBlockingBackgroundHooksNeverTouchTheRun) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  // The tool has already run when this hook answers, so Block must leave the run's result intact.
  hooks->answer(HookEventType::PostToolUse, hooks::HookResult::Block{"no"});
  config.hook_executor = hooks;
  exec->register_dynamic_tool(std::make_shared<EchoTool>());
  llm->push(tool_calls({{"t1", "echo", {{"a", 1}}}}));
  llm->push(ScriptedAnswer::text("done"));
  AgentLoop loop = make_loop();
  ASSERT_TRUE(run_on(loop, "go").result);

  // A hook slower than the run: the run returns first, the hook still gets its event.
  auto slow = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = slow;
  AgentLoop background = make_loop();
  // The hook takes 3 s and the call below may take at most 1.5 s, so a call that waited for its
  // hook would fail.
  slow->delay(std::chrono::seconds(3));
  const auto before = std::chrono::steady_clock::now();
  fire_post_tool_use(*background.parts().config, "s", "bash", Value{{"c", 1}}, "out", false, 12);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  ASSERT_TRUE(slow->wait_for(HookEventType::PostToolUse, 1, std::chrono::seconds(10)));
  const auto p = slow->payloads<hooks::PostToolUseEvent>().at(0);
  // No exit code is passed in: the 1 follows from the `false` success argument.
  EXPECT_EQ(p.result.exit_code, 1);
  EXPECT_FALSE(p.result.success);
  EXPECT_EQ(p.result.duration_ms, 12u);
  EXPECT_EQ(p.args, (Value{{"c", 1}}));
}

TEST_F(LoopTest, SkillToolRunsAChildLoop) {
  auto registry = skills::SkillRegistry::create();
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "summarise";
  skill->description = "Summarise things";
  skill->content = "Summarise the input in one line.";
  // Lets the child call the echo tool with any arguments.
  skill->allowed_tools = "echo(*)";
  registry->register_unchecked(skill);
  exec->register_dynamic_tool(std::make_shared<EchoTool>());

  // The child gets the same client and executor, so its model calls show up in `llm->calls()` and
  // it finds the echo tool.
  auto runner = skill_child_runner(llm, exec, config);
  tools::SkillTool tool(registry, permissions, runner);
  // The child's model call: one tool call, then the answer.
  llm->push(tool_calls({{"c1", "echo", {{"x", 1}}}}));
  llm->push(ScriptedAnswer::text("child answer"));
  tools::ToolContext ctx(ws.path());
  tools::ToolOutput out = platform::block_on(tool.execute(Value{{"skill_name", "summarise"}, {"prompt", "the text"}}, ctx));
  EXPECT_TRUE(out.success) << out.content;
  EXPECT_NE(out.content.find("child answer"), std::string::npos) << out.content;
  auto calls = llm->calls();
  // One call that asks for the tool and one that answers; the skill tool itself adds no model
  // call.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].system.has_value());
  // The skill's content goes into the child's system prompt, while the caller's prompt arrives
  // unchanged as the first user message.
  EXPECT_NE(calls[0].system->find("Summarise the input in one line."), std::string::npos);
  EXPECT_EQ(calls[0].messages.at(0), llm::Message::user("the text"));
}

}  // namespace
}  // namespace zuv::agent::test
