// Sessions opened for an agent definition: what the definition fills in and
// what the caller's options keep, through a real agent made from HCL whose
// provider is a loopback server speaking the streamed Messages format.
#include <gtest/gtest.h>

#include <string>

#include "agent_api/agent_api.hpp"
#include "base/base.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "subagent/subagent.hpp"
#include "support/http_server.hpp"
#include "support/messages_wire.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::subagent {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::TempWorkspace;

using testing::messages_text_stream;

// The server is built before SetUp runs, because the agent's configuration needs its URL, and as
// the earlier member it also outlives the fixture's hold on the agent. The configuration lists
// three models, one for each place a model can come from (the default, the definition, the
// caller), so the name in a request tells which source was used.
class SessionForAgentTest : public ::testing::Test {
 protected:
  HttpServer server;
  TempWorkspace ws{"zuv-subagent-ws"};
  std::shared_ptr<agent_api::Agent> agent;

  void SetUp() override {
    agent = platform::block_on(
        agent_api::Agent::create("default_model = \"anthropic/claude-default\"\n"
                                 "providers {\n  name = \"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"" +
                                 server.url() +
                                 "\"\n  models { id = \"claude-default\" }\n  models { id = \"claude-agent\" }\n"
                                 "  models { id = \"claude-caller\" }\n}\n"));
  }

  // Creates a session from the definition and the caller's options, or default options if none are
  // given. Planning is switched off even when the options ask for it, since send queues a single
  // reply. An error from session_for_agent leaves through block_on to the calling test, which the
  // unknown-model test relies on.
  std::shared_ptr<session::AgentSession> open(const AgentDefinition& d,
                                              std::optional<agent_api::SessionOptions> options = std::nullopt) {
    // The scripted replies are the turns themselves, so no prompt is planned.
    agent_api::SessionOptions o = options ? std::move(*options) : agent_api::SessionOptions{};
    o.planning_mode = prompts::PlanningMode::Disabled;
    return platform::block_on(agent->session_for_agent(ws.str(), d, std::move(o)));
  }

  // Sends one prompt and returns the request body the model server received.
  Value send(const std::shared_ptr<session::AgentSession>& s) {
    // The count taken before sending is the index of the first request this send makes, so the
    // right body is returned even if the server has recorded earlier ones.
    const std::size_t before = server.request_count();
    // The reply has to be queued before the send, because block_on returns only once the turn has
    // its answer.
    server.enqueue(Reply::sse({messages_text_stream("claude", "done")}));
    EXPECT_EQ(platform::block_on(s->send("go")).text, "done");
    return json::from_str<Value>(server.request(before).body);
  }
};

// Every setting here comes from the definition, as the caller passes no options. The ModelConfig
// names no provider, yet the session's model resolves to "anthropic/claude-agent"; the request
// carries just "claude-agent".
TEST_F(SessionForAgentTest, DefinitionFillsModelStepsPermissionsAndPrompt) {
  AgentDefinition d("reader", "Reads");
  d.model = ModelConfig{"claude-agent", std::nullopt};
  d.max_steps = 7;
  d.prompt = "You only read files.";
  d.permissions.deny.emplace_back("write");
  auto s = open(d);
  EXPECT_EQ(s->model_name(), "anthropic/claude-agent");
  EXPECT_EQ(s->config().max_tool_rounds, 7u);
  auto checker = s->config().permission_checker;
  ASSERT_TRUE(checker);
  // A tool on the deny list is refused, while "read", which no rule names, falls back to Ask
  // rather than Allow.
  EXPECT_EQ(checker->check("write", Value{{"file_path", "a"}, {"content", "b"}}), permissions::PermissionDecision::Deny);
  EXPECT_EQ(checker->check("read", Value{{"file_path", "a"}}), permissions::PermissionDecision::Ask);

  auto body = send(s);
  EXPECT_EQ(body["model"], "claude-agent");
  // The system field is searched in its JSON text, so the check does not depend on whether it is a
  // string or a list of blocks.
  EXPECT_NE(json::to_string(body["system"]).find("You only read files."), std::string::npos);
}

// Model, step limit, permissions and prompt are set on both sides with different values, and the
// caller's value must win each time. Allow for "bash" also shows that the definition's deny rule
// is not merged into the caller's policy.
TEST_F(SessionForAgentTest, CallerOptionsWinOverTheDefinition) {
  AgentDefinition d("reader", "Reads");
  d.model = ModelConfig{"claude-agent", "anthropic"};
  d.max_steps = 7;
  d.prompt = "Definition prompt.";
  d.permissions.deny.emplace_back("bash");

  prompts::SystemPromptSlots slots;
  slots.role = "Caller role";
  slots.extra = "Caller extra.";
  agent_api::SessionOptions o;
  o.model = "anthropic/claude-caller";
  o.max_tool_rounds = 3;
  // The caller's slots fill extra, the slot a definition's prompt would otherwise take, so the
  // definition's prompt has to be absent from the request and not appended.
  auto s = open(d, std::move(o).with_permissive_policy().with_prompt_slots(slots));
  EXPECT_EQ(s->model_name(), "anthropic/claude-caller");
  EXPECT_EQ(s->config().max_tool_rounds, 3u);
  EXPECT_EQ(s->config().permission_checker->check("bash", Value{{"command", "ls"}}),
            permissions::PermissionDecision::Allow);
  EXPECT_EQ(s->config().prompt_slots.role, "Caller role");

  const std::string system = json::to_string(send(s)["system"]);
  EXPECT_NE(system.find("Caller extra."), std::string::npos);
  EXPECT_EQ(system.find("Definition prompt."), std::string::npos);
}

// A caller who sets only the role still gets the definition's prompt, because slots are filled one
// by one. A policy with nothing but ask rules leaves the session without a permission checker.
TEST_F(SessionForAgentTest, PromptJoinsOtherSlotsAndAskOnlyPolicyInstallsNothing) {
  AgentDefinition d("asker", "Asks");
  d.prompt = "Definition prompt.";
  d.permissions.ask.emplace_back("bash");
  prompts::SystemPromptSlots slots;
  slots.role = "Caller role";
  auto s = open(d, agent_api::SessionOptions().with_prompt_slots(slots));
  EXPECT_FALSE(s->config().permission_checker);
  EXPECT_EQ(s->config().prompt_slots.role, "Caller role");
  // rfind from position 0 tests for a prefix, and value_or turns a missing slot into a failed
  // comparison instead of an exception.
  EXPECT_EQ(s->config().prompt_slots.extra.value_or("").rfind("Definition prompt.", 0), 0u);
  EXPECT_EQ(s->model_name(), "anthropic/claude-default");  // no model in the definition
  EXPECT_EQ(send(s)["model"], "claude-default");
}

// Covers both origins of a definition: "explore", which the registry holds without being given it,
// and "tester", read from a Markdown file whose front matter gives the name and model and whose
// body becomes the prompt.
TEST_F(SessionForAgentTest, BuiltInAndLoadedDefinitionsOpenSessions) {
  AgentRegistry registry;
  TempWorkspace dir("zuv-agent-dir");
  dir.write("tester.md", "---\nname: tester\ndescription: Writes tests\nmodel:\n  model: claude-agent\n---\n"
                         "You write focused tests.\n");
  for (auto& d : load_agents_from_dir(dir.path())) registry.register_agent(std::move(d));

  auto explore = open(*registry.get("explore"));
  EXPECT_EQ(explore->config().max_tool_rounds, 20u);
  EXPECT_EQ(explore->config().permission_checker->check("edit", Value{{"file_path", "x"}}),
            permissions::PermissionDecision::Deny);

  auto tester = open(*registry.get("tester"));
  auto body = send(tester);
  EXPECT_EQ(body["model"], "claude-agent");
  EXPECT_NE(json::to_string(body["system"]).find("You write focused tests."), std::string::npos);
}

// A model the configuration lacks must stop the session from opening, with no fall back to the
// default model. FAIL ends the test if open returns.
TEST_F(SessionForAgentTest, UnknownDefinitionModelFailsTheCall) {
  AgentDefinition d("lost", "Unknown model");
  d.model = ModelConfig{"gpt-4o", "openai"};
  try {
    open(d);
    FAIL() << "opened";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "provider 'openai' or model 'gpt-4o' not found in config");
  }
}

}  // namespace
}  // namespace zuv::subagent
