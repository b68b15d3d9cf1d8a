// A team whose members are real sessions of an agent made from HCL, its
// provider a loopback server speaking the streamed Messages format; the
// server answers by what each request asks (lead prompt, review prompt, task).
// Also the runner's own member set-up from a default agent context.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "agent_api/agent_api.hpp"
#include "base/base.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "subagent/subagent.hpp"
#include "support/http_server.hpp"
#include "support/messages_wire.hpp"
#include "support/request_body.hpp"
#include "support/temp_workspace.hpp"
#include "team/runner.hpp"

namespace zuv::agent_teams {
namespace {

using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempWorkspace;
using testing::last_user_text;

// A whole Messages answer, streamed or not as the request asks.
Reply answer(const Value& body, const std::string& text) {
  // A request body with no "stream" field counts as not streamed and gets the plain JSON reply.
  if (body.value("stream", false)) return Reply::sse({testing::messages_text_stream("claude-test", text)});
  return Reply::json(200, testing::messages_text_body("claude-test", text));
}

// Runs real agent sessions against a scripted model. The handler is called by the server while a
// test waits on its runner, so reviews and worked are changed under mu; the test reads them once
// the run has returned.
class SessionTeamTest : public ::testing::Test {
 protected:
  HttpServer server;
  TempWorkspace ws{"zuv-team-ws"};
  std::shared_ptr<agent_api::Agent> agent;
  std::mutex mu;
  int reviews = 0;
  // A multiset, because a rejected task is worked again with the same prompt and the test counts
  // both turns.
  std::multiset<std::string> worked;

  void SetUp() override {
    // The server member is already built at this point, since the config needs its URL as the
    // provider's base_url.
    agent = platform::block_on(
        agent_api::Agent::create("default_model = \"anthropic/claude-test\"\n"
                                 "providers {\n  name = \"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"" +
                                 server.url() + "\"\n  models { id = \"claude-test\" }\n}\n"));
    // The lead's prompt makes its run plan: the planner gets one step, whose
    // turn carries the lead's answer. The first review rejects, every later
    // one approves.
    server.set_handler([this](const RecordedRequest& req) {
      const Value body = json::from_str<Value>(req.body);
      // The two planner prompts are looked for anywhere in the raw body, before the last user text
      // is examined. They must come first: otherwise such a request could fall through to the end
      // and be recorded as a worker's task.
      if (req.body.find("# Intent Classification") != std::string::npos) return answer(body, "Explore");
      // The step's description matters, since it comes back in the prompt "Execute step 1: split
      // the goal", which is matched below.
      if (req.body.find("You are a planning assistant.") != std::string::npos)
        return answer(body, R"({"goal":"g","complexity":"Simple","steps":[{"id":"step-1",)"
                            R"("description":"split the goal","dependencies":[]}],"required_tools":[]})");
      const std::string prompt = last_user_text(body);
      // Taken here because the answers above touch no shared state, while those below read or
      // change reviews and worked.
      std::lock_guard lk(mu);
      // rfind with position 0 is a starts-with test. The lead's goal may arrive as its own prompt
      // or as the planned step, and both get the task list. The "Sure:" line puts prose before the
      // JSON, so the runner has to find the object inside the text.
      if (prompt.rfind("You are the lead agent in a team.", 0) == 0 ||
          prompt.rfind("Execute step 1: split the goal", 0) == 0)
        return answer(body, "Sure:\n{\"tasks\": [\"write notes\", \"check notes\"]}");
      // The counter goes up before the comparison, so review 1 is rejected and reviews 2 and 3 are
      // approved.
      if (prompt.rfind("Review the following completed task:", 0) == 0)
        return answer(body, ++reviews == 1 ? "REJECTED: too short" : "APPROVED: fine");
      // Whatever matched nothing above is taken as a worker's turn, whose prompt is the bare task
      // description.
      worked.insert(prompt);
      return answer(body, "finished " + prompt);
    });
  }
};

// Two tasks go through three work turns and three reviews, because the first review sends its task
// back.
TEST_F(SessionTeamTest, MembersBoundToAgentSessionsRunToDone) {
  AgentTeam team("real", TeamConfig{50, 128, 3, 10});
  team.add_member("lead", TeamRole::Lead);
  team.add_member("worker-1", TeamRole::Worker);
  team.add_member("reviewer", TeamRole::Reviewer);
  TeamRunner runner(std::move(team));
  subagent::AgentRegistry registry;
  // Members must be in the team before this loop, as binding to an unknown name fails.
  for (const char* id : {"lead", "worker-1", "reviewer"})
    platform::block_on(runner.bind_agent(id, *agent, ws.str(), "general", registry));

  TeamRunResult r = platform::block_on(runner.run_until_done("take notes"));
  ASSERT_EQ(r.done_tasks.size(), 2u);
  EXPECT_EQ(r.done_tasks[0].description, "write notes");
  EXPECT_EQ(r.done_tasks[0].result, "finished write notes");
  EXPECT_EQ(r.done_tasks[1].result, "finished check notes");
  // A task sent back once and approved later ends among the done tasks, not here.
  EXPECT_TRUE(r.rejected_tasks.empty());
  EXPECT_EQ(r.rounds, 3u) << "the rejecting pass polls to its limit";
  // "write notes" is there twice because it was reviewed first and rejected; "check notes" passed
  // on its first review.
  EXPECT_EQ(worked, (std::multiset<std::string>{"write notes", "write notes", "check notes"}));
  EXPECT_EQ(reviews, 3);

  // Each member is one session: the reviewer's later prompts carry its
  // earlier turns.
  std::size_t longest_review = 0;
  for (const auto& req : server.requests()) {
    const Value body = json::from_str<Value>(req.body);
    if (last_user_text(body).rfind("Review the following", 0) == 0)
      longest_review = std::max(longest_review, body["messages"].size());
  }
  // The third review carries two earlier prompt and answer pairs plus its own prompt: 2 + 2 + 1 =
  // 5. A new session for each review would leave this at 1.
  EXPECT_EQ(longest_review, 5u);
}

TEST_F(SessionTeamTest, BindAgentChecksTheDefinitionFirstAndTheMemberLast) {
  AgentTeam team("real", TeamConfig{});
  team.add_member("lead", TeamRole::Lead);
  TeamRunner runner(std::move(team));
  subagent::AgentRegistry registry;
  // Turns the outcome into text: the detail of a CodeError, or "bound" on success. Another
  // exception type would escape and fail the test.
  auto message_of = [&](const std::string& member, const std::string& name) {
    try {
      platform::block_on(runner.bind_agent(member, *agent, ws.str(), name, registry));
    } catch (const CodeError& e) {
      return e.detail();
    }
    return std::string("bound");
  };
  EXPECT_EQ(message_of("lead", "nobody"), "agent 'nobody' not found in registry");
  EXPECT_EQ(message_of("ghost", "general"), "member 'ghost' not found in team 'real'");
  // Checked before the successful bind below, to show that the refused definition left the lead
  // without an executor.
  EXPECT_FALSE(runner.has_executor("lead"));
  EXPECT_EQ(message_of("lead", "explore"), "bound");
  EXPECT_TRUE(runner.has_executor("lead"));
}

TEST_F(SessionTeamTest, AddMembersFromTheDefaultContext) {
  auto registry = std::make_shared<subagent::AgentRegistry>();
  TeamRunner runner = TeamRunner::with_agent(AgentTeam("team", TeamConfig{}), agent, ws.str(), registry);
  // The call object is made before this lambda runs, so what is caught here is an error that
  // surfaces while the call is awaited.
  auto error_of = [&](platform::Async<void> call) {
    try {
      platform::block_on(std::move(call));
    } catch (const CodeError& e) {
      return e.detail();
    }
    return std::string("ok");
  };
  EXPECT_EQ(error_of(runner.add_worker("general")), "ok");
  // The failure still takes number 2, which is why the next worker is expected as worker-3.
  EXPECT_EQ(error_of(runner.add_worker("unknown")), "agent 'unknown' not found in registry");
  TeamMemberOptions options;
  options.max_tool_rounds = 4;
  EXPECT_EQ(error_of(runner.add_worker("general", options)), "ok");
  EXPECT_EQ(error_of(runner.add_lead("plan")), "ok");
  // A second lead is accepted without error, yet the team still ends with one lead, as counted
  // below.
  EXPECT_EQ(error_of(runner.add_lead("general")), "ok");
  TeamMemberOptions bad_model;
  // The agent's config has no provider named "nowhere". The test asks for some error, not for a
  // particular text, and then checks that no reviewer was left behind.
  bad_model.model = "nowhere/none";
  EXPECT_NE(error_of(runner.add_reviewer("general", bad_model)), "ok");

  const AgentTeam& team = runner.team();
  EXPECT_TRUE(team.has_member("worker-1"));
  EXPECT_FALSE(team.has_member("worker-2")) << "the failed call used up its number";
  EXPECT_TRUE(team.has_member("worker-3"));
  EXPECT_TRUE(runner.has_executor("worker-3"));
  EXPECT_FALSE(team.has_member("reviewer"));
  EXPECT_EQ(team.members_by_role(TeamRole::Lead).size(), 1u);
  // worker-1, worker-3 and the single lead; neither failed call added a member.
  EXPECT_EQ(team.member_count(), 3u);

  // Built from a team alone, this runner has no agent to open sessions from, so adding a member is
  // refused and the team stays empty.
  TeamRunner plain(AgentTeam("bare", TeamConfig{}));
  EXPECT_EQ(error_of(plain.add_lead("general")), "no default agent context; use TeamRunner::with_agent");
  EXPECT_EQ(plain.team().member_count(), 0u);
}

}  // namespace
}  // namespace zuv::agent_teams
