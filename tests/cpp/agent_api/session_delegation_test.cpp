// Delegation from a real session: its model calls the task tool, the
// sub-agent's own scripted answers write a file, and the session's stream
// carries the sub-agent's events between subagent_start and subagent_end,
// before the task call's end and the session run's own end. The session's
// deny rules hold in a permissive sub-agent; cancelling the session's run
// stops its sub-agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_api/agent_api.hpp"
#include "security/security.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "support/http_server.hpp"
#include "support/llm/scripted_llm.hpp"
#include "support/temp_workspace.hpp"
#include "cpp/subagent/scripted_children.hpp"

namespace zuv::subagent {
namespace {

using testing::RecordedLlmCall;
using testing::ScriptedAnswer;
using testing::ScriptedLlmClient;
using testing::TempWorkspace;

// Parent and sub-agent turns all go through the one scripted client, so every rule below first
// tells them apart by the prompt that opened the conversation.
bool starts_with_prompt(const RecordedLlmCall& c, const std::string& prompt) { return test::turn_of(c, prompt); }

// Collects events until recv comes back empty. What had arrived is returned either way, so a run
// that stalls shows up as missing events in the caller's checks.
std::vector<agent::AgentEvent> drain(session::EventStream& s) {
  std::vector<agent::AgentEvent> out;
  // Set once before the loop: the 30 seconds cover the whole stream, not each event.
  auto deadline = platform::deadline_after(std::chrono::seconds(30));
  while (auto r = s.events.recv(deadline)) out.push_back(std::move(*r));
  return out;
}

// Each test gets its own instance, so scripted rules, recorded calls and the workspace are not
// carried from one test to the next.
class SessionDelegationTest : public ::testing::Test {
 protected:
  TempWorkspace ws{"zuv-delegation"};
  std::shared_ptr<ScriptedLlmClient> llm = std::make_shared<ScriptedLlmClient>();
  // Model turns are answered by llm, which open() hands to build_session, and not by the provider
  // address in this configuration.
  std::shared_ptr<agent_api::Agent> agent = platform::block_on(agent_api::Agent::create(
      "default_model = \"anthropic/claude-test\"\n"
      "providers {\n  name = \"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"http://127.0.0.1:9\"\n"
      "  models { id = \"claude-test\" }\n}\n"));

  // Runs before the test body, so these answers are in the script ahead of any rule a test adds.
  void SetUp() override { test::answer_intent_calls(*llm); }

  // A session whose checker allows everything except the given deny rules.
  std::shared_ptr<session::AgentSession> open(std::vector<std::string> deny = {}) {
    permissions::PermissionPolicy policy;
    policy.default_decision = permissions::PermissionDecision::Allow;
    // With deny = {"write"}, write is refused and every other tool still falls to the Allow
    // default.
    for (auto& rule : deny) policy.deny.emplace_back(rule);
    agent_api::SessionOptions options;
    // The checker is shared as const from here on, so all deny rules must be in the policy before
    // this move.
    options.permission_checker = std::make_shared<const permissions::PermissionPolicy>(std::move(policy));
    return platform::block_on([&] { return agent->build_session(ws.str(), llm, options); });
  }

  // The session's model delegates once to a permissive general sub-agent and
  // then answers "parent done"; the sub-agent writes child.txt.
  void script_delegation() {
    // The message count picks the turn. The first call holds the prompt alone (1 message); after
    // the tool ran there are the prompt, the tool call and its result (3), which the next rule
    // matches.
    llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "delegate") && c.messages.size() == 1; },
              ScriptedAnswer::tool_call("call-task", "task",
                                        Value{{"agent", "general"},
                                              {"description", "write a file"},
                                              {"prompt", "child: write"},
                                              {"permissive", true}}));
    llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "delegate") && c.messages.size() >= 3; },
              ScriptedAnswer::text("parent done"));
    // The sub-agent starts a conversation of its own, so its count begins at 1 again, whatever the
    // parent has exchanged so far.
    llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "child: write") && c.messages.size() == 1; },
              ScriptedAnswer::tool_call("call-write", "write",
                                        Value{{"file_path", "child.txt"}, {"content", "written by the child\n"}}));
    // This matches once any result for the write is back, a refusal included, so the deny test
    // below can use the same script.
    llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "child: write") && c.messages.size() >= 3; },
              ScriptedAnswer::text("child finished"));
  }
};

TEST_F(SessionDelegationTest, StreamCarriesTheSubAgentsEventsInOrder) {
  script_delegation();
  auto s = open();
  auto names = s->registries().tool_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "task"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "parallel_task"), names.end());

  auto stream = platform::block_on([&] { return s->stream("delegate"); });
  // Drain before joining: the stream's channel has limited room and a run waits when it is full,
  // so joining first could leave both sides waiting.
  auto events = drain(stream);
  stream.done.join();
  EXPECT_EQ(ws.read("child.txt"), "written by the child\n");

  // Position of the first matching event, or -1 when there is none.
  auto index = [&](auto pred) {
    auto it = std::find_if(events.begin(), events.end(), pred);
    return it == events.end() ? -1 : static_cast<int>(it - events.begin());
  };
  const int task_start = index([](const agent::AgentEvent& e) {
    auto* t = e.get<agent::events::ToolStart>();
    return t && t->name == "task";
  });
  const int sub_start = index([](const agent::AgentEvent& e) { return e.is<agent::events::SubagentStart>(); });
  // The stream carries the sub-agent's AgentEnd as well as the session's own; the text tells which
  // one this is.
  const int child_end = index([](const agent::AgentEvent& e) {
    auto* end = e.get<agent::events::AgentEnd>();
    return end && end->text == "child finished";
  });
  const int sub_end = index([](const agent::AgentEvent& e) { return e.is<agent::events::SubagentEnd>(); });
  const int task_end = index([](const agent::AgentEvent& e) {
    auto* t = e.get<agent::events::ToolEnd>();
    return t && t->name == "task";
  });
  // Once task_start is known to be 0 or more, each strict comparison below also fails for a
  // missing event: a sub_start of -1 is not greater than task_start.
  ASSERT_GE(task_start, 0);
  EXPECT_LT(task_start, sub_start);
  EXPECT_LT(sub_start, child_end);
  EXPECT_LT(child_end, sub_end);
  EXPECT_LT(sub_end, task_end);
  ASSERT_FALSE(events.empty());
  // The sub-agent's AgentEnd does not close the stream; the session run's own comes last.
  ASSERT_TRUE(events.back().is<agent::events::AgentEnd>());
  EXPECT_EQ(events.back().get<agent::events::AgentEnd>()->text, "parent done");

  const auto* end = events[sub_end].get<agent::events::SubagentEnd>();
  EXPECT_TRUE(end->success);
  EXPECT_EQ(end->output, "child finished");
  // The sub-agent's final text becomes the task call's output, which is what the parent's model
  // reads.
  EXPECT_EQ(events[task_end].get<agent::events::ToolEnd>()->output, "child finished");
}

TEST_F(SessionDelegationTest, SessionDenyRulesHoldInAPermissiveSubAgent) {
  script_delegation();
  auto s = open({"write"});
  auto result = platform::block_on(s->send("delegate"));
  // The refused write does not fail either run: the sub-agent gets a tool result and goes on, and
  // the parent still gives its answer.
  EXPECT_EQ(result.text, "parent done");
  EXPECT_FALSE(std::filesystem::exists(ws / "child.txt"));
  // The sub-agent's model was told why its write did not run.
  bool told = false;
  // Only sub-agent calls with at least 3 messages can hold the write's result, and it is in the
  // last message. One matching block in any such call is enough.
  for (const auto& call : llm->calls()) {
    if (!starts_with_prompt(call, "child: write") || call.messages.size() < 3) continue;
    for (const auto& block : call.messages.back().content)
      if (const auto* r = block.as_tool_result())
        if (const auto* text = r->content.as_text())
          told = told || text->find("blocked by guard permission policy") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

TEST_F(SessionDelegationTest, CancellingTheSessionRunStopsItsSubAgent) {
  llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "delegate") && c.messages.size() == 1; },
            ScriptedAnswer::tool_call("call-task", "task",
                                      Value{{"agent", "general"}, {"description", "wait"}, {"prompt", "child: wait"}}));
  ScriptedAnswer stall;
  stall.stall = true;
  // There is no condition on the message count, so each turn of this sub-agent stalls and only the
  // cancel can end it.
  llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "child: wait"); }, stall);
  // Answers any call that no rule matches, such as a further parent turn if the run makes one.
  llm->set_default(ScriptedAnswer::text("parent after cancel"));
  auto s = open();

  auto stream = platform::block_on([&] { return s->stream("delegate"); });
  // Until the sub-agent's stalled turn has arrived.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto child_waiting = [&] {
    for (const auto& c : llm->calls())
      if (starts_with_prompt(c, "child: wait")) return true;
    return false;
  };
  // Cancelling earlier could end the run before the sub-agent exists, and there would be no
  // SubagentEnd to check.
  while (!child_waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(child_waiting());
  EXPECT_TRUE(s->cancel());
  auto events = drain(stream);
  // A bounded join turns a run that ignores the cancel into a test failure instead of a hang.
  auto finished = stream.done.join_until(platform::deadline_after(std::chrono::seconds(10)));
  ASSERT_TRUE(finished.has_value()) << "the run did not end";
  // Points into events, which must therefore stay unchanged while sub_end is in use; null when no
  // such event came.
  const auto* sub_end = [&]() -> const agent::events::SubagentEnd* {
    for (const auto& e : events)
      if (auto* end = e.get<agent::events::SubagentEnd>()) return end;
    return nullptr;
  }();
  ASSERT_NE(sub_end, nullptr);
  EXPECT_FALSE(sub_end->success);
  // rfind from position 0 is a prefix test; the wording after the prefix is left open.
  EXPECT_EQ(sub_end->output.rfind("Task failed: ", 0), 0u);
}

// The session's search settings reach its sub-agents: the child's web_search
// asks the engine at the configured loopback address, and a disabled engine
// is left out there as well.
TEST_F(SessionDelegationTest, SubAgentsSearchWithTheSessionsSearchSettings) {
  // Must exist before the agent is created, as its URL is written into the configuration.
  testing::HttpServer engine;
  engine.set_handler([](const testing::RecordedRequest& r) {
    if (r.path() != "/w/api.php") return testing::Reply::status(404, "");
    return testing::Reply::json(200, R"({"query":{"search":[{"title":"Loopback hit","pageid":1,"snippet":"s"}]}})");
  });
  // The fixture's agent has no search section, so this test builds its own.
  auto searching = platform::block_on(agent_api::Agent::create(
      "default_model = \"anthropic/claude-test\"\n"
      "providers {\n  name = \"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"http://127.0.0.1:9\"\n"
      "  models { id = \"claude-test\" }\n}\n"
      "search {\n  engine {\n    wiki { base_url = \"" + engine.url() + "\" }\n    ddg { enabled = false }\n  }\n}\n"));
  llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "delegate") && c.messages.size() == 1; },
            ScriptedAnswer::tool_call("call-task", "task",
                                      Value{{"agent", "general"},
                                            {"description", "search"},
                                            {"prompt", "child: search"},
                                            {"permissive", true}}));
  llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "delegate") && c.messages.size() >= 3; },
            ScriptedAnswer::text("parent done"));
  llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "child: search") && c.messages.size() == 1; },
            ScriptedAnswer::tool_call("call-search", "web_search", Value{{"query", "loopback"}}));
  llm->when([](const RecordedLlmCall& c) { return starts_with_prompt(c, "child: search") && c.messages.size() >= 3; },
            ScriptedAnswer::text("child searched"));
  agent_api::SessionOptions options;
  // Same allow-all policy as open() without deny rules, repeated here because open() builds from
  // the fixture's agent.
  permissions::PermissionPolicy allow_all;
  allow_all.default_decision = permissions::PermissionDecision::Allow;
  options.permission_checker = std::make_shared<const permissions::PermissionPolicy>(std::move(allow_all));
  auto s = platform::block_on([&] { return searching->build_session(ws.str(), llm, options); });
  EXPECT_EQ(platform::block_on(s->send("delegate")).text, "parent done");

  // Fatal on purpose of the next line, which reads request 0.
  ASSERT_EQ(engine.request_count(), 1u);  // wiki only: ddg is disabled
  EXPECT_EQ(engine.request(0).path(), "/w/api.php");
  // Keeps the last text result found. If none is found it stays empty and the search for the title
  // below fails.
  std::string seen;
  for (const auto& call : llm->calls()) {
    if (!starts_with_prompt(call, "child: search") || call.messages.size() < 3) continue;
    for (const auto& block : call.messages.back().content)
      if (const auto* r = block.as_tool_result())
        if (const auto* text = r->content.as_text()) seen = *text;
  }
  // The title exists only in the local engine's reply, so finding it shows that the result
  // travelled back to the sub-agent's model.
  EXPECT_NE(seen.find("Loopback hit"), std::string::npos) << seen;
}

}  // namespace
}  // namespace zuv::subagent
