// Team runs built from agent slots: the refusals before any member runs, and
// a lead, a worker and a reviewer (its definition loaded from the slot's
// agent directory) working a goal against a loopback model server that
// answers by what each request asks.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "cpp/agent_api/session_fixture.hpp"
#include "base/base.hpp"
#include "orchestrator/orchestrator.hpp"
#include "support/request_body.hpp"

namespace zuv::orchestrator {
namespace {

using session::test::json_answer;
using session::test::text_stream;
using testing::RecordedRequest;
using testing::Reply;
using testing::last_user_text;

Reply answer(const Value& body, const std::string& text) {
  return body.value("stream", false) ? Reply::sse({text_stream(text)}) : json_answer(text);
}

// An empty role is allowed: such a slot joins as a worker and does not count as a lead.
AgentSlot slot(const std::string& type, std::optional<agent_teams::TeamRole> role) {
  AgentSlot s(type, "ignored in teams");
  s.role = role;
  return s;
}

// The server, workspace and agent come from the base fixture; this one sets the handler that plays
// the planner, lead, reviewer and worker.
class TeamRunTest : public session::test::SessionTest {
 protected:
  std::mutex mu;
  // Holds the system prompt of each review request, so a test can tell which definition the
  // reviewer ran with.
  std::vector<std::string> reviewer_systems;

  void SetUp() override {
    server.set_handler([this](const RecordedRequest& req) {
      const Value body = json::from_str<Value>(req.body);
      // Both planner prompts are matched before the user text, or their requests would get the
      // worker's "finished ..." answer.
      if (req.body.find("# Intent Classification") != std::string::npos) return answer(body, "Explore");
      if (req.body.find("You are a planning assistant.") != std::string::npos)
        return answer(body, R"({"goal":"g","complexity":"Simple","steps":[{"id":"step-1",)"
                            R"("description":"split the goal","dependencies":[]}],"required_tools":[]})");
      const std::string prompt = last_user_text(body);
      // The lead's goal can come directly or as the planned step; either way it posts a single
      // task.
      if (prompt.rfind("You are the lead agent in a team.", 0) == 0 ||
          prompt.rfind("Execute step 1: split the goal", 0) == 0)
        return answer(body, R"({"tasks": ["write notes"]})");
      if (prompt.rfind("Review the following completed task:", 0) == 0) {
        // This branch alone changes shared state, so the lock is taken here and not for the whole
        // handler.
        std::lock_guard lk(mu);
        // Dumping to JSON gives searchable text whether the field is a string or a list of blocks;
        // a missing field becomes "null".
        reviewer_systems.push_back(body.value("system", Value()).dump());
        return answer(body, "APPROVED");
      }
      return answer(body, "finished " + prompt);
    });
  }
};

TEST_F(TeamRunTest, RefusalsComeBeforeAnyMemberRuns) {
  auto memory = AgentOrchestrator::new_memory();
  auto o = AgentOrchestrator::from_agent(agent());
  // Each case breaks one condition: no agent behind the orchestrator, no slots, slots without a
  // lead (one has no role, one is a reviewer), and a valid lead beside a slot whose definition is
  // unknown.
  struct Case {
    std::shared_ptr<AgentOrchestrator> orchestrator;
    std::vector<AgentSlot> slots;
    std::string error;
  } cases[] = {
      {memory, {slot("general", agent_teams::TeamRole::Lead)}, "run_team requires a real Agent (use from_agent())"},
      {o, {}, "team has no Lead member"},
      {o, {slot("general", std::nullopt), slot("general", agent_teams::TeamRole::Reviewer)}, "team has no Lead member"},
      {o, {slot("general", agent_teams::TeamRole::Lead), slot("nobody", std::nullopt)},
       "agent 'nobody' not found in registry"},
  };
  for (const auto& c : cases) {
    try {
      platform::block_on(c.orchestrator->run_team("goal", ws.str(), c.slots));
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error, expected " << c.error;
    } catch (const CodeError& e) {
      EXPECT_EQ(e.display(), c.error);
      EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
    }
  }
  // Checked after all the cases: even the one with a valid lead was refused before a request
  // reached the model.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TeamRunTest, LeadWorkerAndReviewerFromSlotsWorkTheGoal) {
  testing::TempWorkspace agents{"zuv-team-agents"};
  // The name in the front matter is what the slot asks for, and the text below it should turn up
  // in the reviewer's system prompt.
  agents.write("checker.md", "---\nname: checker\ndescription: Checks work\n---\nYou check work with great care.\n");
  AgentSlot reviewer = slot("checker", agent_teams::TeamRole::Reviewer).with_agent_dirs({agents.str()});
  auto o = AgentOrchestrator::from_agent(agent());
  // The second slot has no role, and the result below shows its member working the task as
  // worker-1.
  auto result = platform::block_on(o->run_team(
      "take notes", ws.str(), {slot("general", agent_teams::TeamRole::Lead), slot("general", std::nullopt), reviewer}));
  ASSERT_EQ(result.done_tasks.size(), 1u);
  EXPECT_EQ(result.done_tasks[0].description, "write notes");
  EXPECT_EQ(result.done_tasks[0].result, "finished write notes");
  EXPECT_EQ(result.done_tasks[0].posted_by, "lead-0");
  EXPECT_EQ(result.done_tasks[0].assigned_to, "worker-1");
  EXPECT_TRUE(result.rejected_tasks.empty());
  // One task approved at the first attempt means one review. The assertion stops the test before
  // the index below could run past an empty list.
  ASSERT_EQ(reviewer_systems.size(), 1u);
  EXPECT_NE(reviewer_systems[0].find("You check work with great care."), std::string::npos) << reviewer_systems[0];
  // The orchestrator's own sub-agents are untouched by a team run.
  EXPECT_TRUE(o->list_subagents().empty());
}

}  // namespace
}  // namespace zuv::orchestrator
