// Sub-agents that run real sessions of an agent made from HCL, whose provider
// is a loopback server speaking the streamed Messages format: the relay of a
// tool call, the final output, a cancel that stops the model call in flight,
// an agent failure, and external tasks completed through the orchestrator.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cpp/agent_api/session_fixture.hpp"
#include "base/base.hpp"
#include "orchestrator/orchestrator.hpp"

namespace zuv::orchestrator {
namespace {

using namespace std::chrono_literals;
using session::test::message_start;
using session::test::text_stream;
using session::test::tool_stream;
using testing::Reply;

// Events are kept as JSON because relayed agent events put their own fields beside the
// orchestrator's, and the tests look at both. The limit covers the whole collection, and the
// completion event is included.
std::vector<Value> collect_until_done(SubAgentEventStream& s, std::chrono::seconds limit = 20s) {
  std::vector<Value> out;
  const auto deadline = platform::deadline_after(limit);
  while (auto e = s.recv(deadline)) {
    out.push_back(to_json(*e));
    if (out.back()["event_type"] == "sub_agent_completed") break;
  }
  return out;
}

// An empty result means that the run ended normally; just a CodeError is turned into text.
std::string error_of_wait(const SubAgentHandle& h) {
  try {
    platform::block_on(h.wait());
  } catch (const CodeError& e) {
    return e.display();
  }
  return "";
}

class SessionRunTest : public session::test::SessionTest {
 protected:
  // Built from the fixture's agent, so sub-agents run real sessions against the loopback server
  // and not the placeholder steps.
  std::shared_ptr<AgentOrchestrator> orchestrator() { return AgentOrchestrator::from_agent(agent()); }
  SubAgentConfig config(const std::string& prompt) {
    SubAgentConfig c("general", prompt);
    // Points the sub-agent at the fixture's temporary directory, so a relative path such as
    // notes.txt resolves to the file that the test wrote.
    c.workspace = ws.str();
    c.permissive = true;
    return c;
  }
};

TEST_F(SessionRunTest, AToolCallIsRelayedAsStartCompletionAndProgress) {
  ws.write("notes.txt", "alpha\n");
  // Replies are served in the order they are queued. The first makes the model ask for the tool;
  // the second answers the request that carries the tool's result and ends the run.
  server.enqueue(Reply::sse({tool_stream("toolu_r", "read", Value{{"file_path", "notes.txt"}})}));
  server.enqueue(Reply::sse({text_stream("Read it.")}));
  auto o = orchestrator();
  SubAgentConfig c = config("find the notes");
  // Shows up again as total_steps in the progress event, although the run needs just one tool
  // call.
  c.max_steps = 6;
  SubAgentHandle h = o->spawn_subagent(c);
  auto stream = h.events();
  EXPECT_EQ(platform::block_on(h.wait()), "Read it.");
  auto events = collect_until_done(stream);

  // Relayed agent events are filtered out, because their number depends on how the reply is
  // streamed, while the orchestrator's own sequence is fixed.
  std::vector<std::string> mapped;  // the orchestrator's own kinds, in order
  for (const auto& e : events)
    if (e["event_type"] != "sub_agent_internal_event") mapped.push_back(e["event_type"]);
  EXPECT_EQ(mapped, (std::vector<std::string>{"sub_agent_started", "sub_agent_state_changed", "tool_execution_started",
                                              "tool_execution_completed", "sub_agent_progress",
                                              "sub_agent_state_changed", "sub_agent_completed"}));
  // Gives the first event of a type, or a null value if there is none.
  auto find = [&](const std::string& type) {
    for (const auto& e : events)
      if (e["event_type"] == type) return e;
    return Value();
  };
  const Value started = find("tool_execution_started");
  EXPECT_EQ(started["tool_id"], "toolu_r");
  EXPECT_EQ(started["tool_name"], "read");
  EXPECT_EQ(started["args"], (Value{{"file_path", "notes.txt"}}));
  const Value completed = find("tool_execution_completed");
  // Looks for the file's text inside the result, so the tool may add its own layout around it.
  EXPECT_NE(completed["result"].get<std::string>().find("alpha"), std::string::npos) << completed.dump();
  EXPECT_EQ(completed["exit_code"], 0);
  EXPECT_GE(completed["duration_ms"].get<std::uint64_t>(), 1u);
  const Value progress = find("sub_agent_progress");
  EXPECT_EQ(progress["step"], 1);
  EXPECT_EQ(progress["total_steps"], 6);
  EXPECT_EQ(progress["message"], "Completed tool call 1");

  // The agent's own events arrive relayed, merged beside the sub-agent's id.
  std::vector<std::string> relayed;
  for (const auto& e : events)
    if (e["event_type"] == "sub_agent_internal_event") relayed.push_back(e["type"]);
  ASSERT_FALSE(relayed.empty());
  EXPECT_NE(std::find(relayed.begin(), relayed.end(), "turn_start"), relayed.end());
  EXPECT_NE(std::find(relayed.begin(), relayed.end(), "text_delta"), relayed.end());
  // tool_start and agent_end are not relayed, as the orchestrator already reports them as its own
  // tool start and completion. Relaying them too would show a listener the same step twice.
  EXPECT_EQ(std::find(relayed.begin(), relayed.end(), "tool_start"), relayed.end());
  EXPECT_EQ(std::find(relayed.begin(), relayed.end(), "agent_end"), relayed.end());

  // The round limit reached the session's request loop; the run's session is gone from the registry.
  EXPECT_TRUE(o->pending_external_tasks_for(h.id()).empty());
  EXPECT_EQ(h.state(), SubAgentState::completed(true, "Read it."));
}

TEST_F(SessionRunTest, CancelStopsTheModelCallInFlight) {
  // Sends the head and the opening message, then goes silent. The model call can no longer finish
  // by itself, so the end of the run has to come from the cancel.
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}}).chunk(message_start("msg_s")).stall());
  auto o = orchestrator();
  SubAgentHandle h = o->spawn_subagent(config("search for a long time"));
  // The cancel must hit a call that is under way. The test therefore waits for the request to
  // reach the server and then for the handle to show the model call as its activity.
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.activity().kind != SubAgentActivity::Kind::RequestingLlm && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h.activity().kind, SubAgentActivity::Kind::RequestingLlm);

  const auto before = std::chrono::steady_clock::now();
  o->cancel_subagent(h.id());
  EXPECT_EQ(error_of_wait(h), "SubAgent was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(h.state(), SubAgentState::cancelled());
  // The session's run let go of the stalled response: the model call stopped.
  EXPECT_TRUE(server.wait_for_client_aborts(1, 10s));
}

TEST_F(SessionRunTest, AnAgentFailureEndsTheSubAgentInError) {
  // A handler and not a queued reply, so that a repeated request would get the same 400 and could
  // not run into an empty queue.
  server.set_handler([](const testing::RecordedRequest&) {
    return Reply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad model"}})");
  });
  auto o = orchestrator();
  SubAgentHandle h = o->spawn_subagent(config("find it"));
  const std::string error = error_of_wait(h);
  EXPECT_TRUE(error.starts_with("SubAgent error: Agent error: ")) << error;
  EXPECT_EQ(h.state().kind, SubAgentState::Kind::Error);
  // The state holds the message without the "SubAgent error: " prefix, which wait() adds when it
  // throws.
  EXPECT_EQ("SubAgent error: " + h.state().message, error);
}

TEST_F(SessionRunTest, ExternalTasksAreForwardedToTheSubAgentsSession) {
  server.enqueue(Reply::sse({tool_stream("toolu_b", "bash", Value{{"command", "echo local"}})}));
  server.enqueue(Reply::sse({text_stream("Remote done.")}));
  auto o = orchestrator();
  SubAgentConfig c = config("find it remotely");
  queue::SessionQueueConfig lanes;
  // Tasks in the Execute lane are handed out instead of being run here. "echo local" is thus not
  // executed, and the tool's result has to come from this test.
  lanes.lane_handlers[queue::SessionLane::Execute] = {queue::TaskHandlerMode::External, 10000};
  c = std::move(c).with_lane_config(lanes);
  SubAgentHandle h = o->spawn_subagent(c);
  auto stream = h.events();

  std::optional<Value> pending;
  const auto deadline = platform::deadline_after(20s);
  // Reads no further than the pending event. The same stream is used again after the task is
  // completed, so later events are still waiting in it.
  while (auto e = stream.recv(deadline)) {
    Value v = to_json(*e);
    if (v["event_type"] == "external_task_pending") {
      pending = v;
      break;
    }
  }
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["lane"], "Execute");
  EXPECT_EQ((*pending)["command_type"], "bash");
  // The session's own id is not passed on; a task is addressed by sub-agent id and task id.
  EXPECT_FALSE(pending->contains("session_id"));
  const std::string task_id = (*pending)["task_id"];

  auto waiting = o->pending_external_tasks_for(h.id());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].task_id, task_id);
  // A wrong task id or a wrong sub-agent id gives false and leaves the task waiting, so the
  // correct call afterwards still succeeds.
  EXPECT_FALSE(o->complete_external_task(h.id(), "no-such-task", {true, nullptr, std::nullopt}));
  EXPECT_FALSE(o->complete_external_task("subagent-9", task_id, {true, nullptr, std::nullopt}));
  EXPECT_TRUE(o->complete_external_task(h.id(), task_id,
                                        {true, Value{{"output", "remote ran"}, {"exit_code", 0}}, std::nullopt}));
  EXPECT_EQ(platform::block_on(h.wait()), "Remote done.");

  bool completed_relayed = false;
  std::string tool_result;
  for (const auto& v : collect_until_done(stream)) {
    // Compares the ids as well, so a completion reported for another task would not satisfy the
    // check.
    if (v["event_type"] == "external_task_completed") completed_relayed = v["task_id"] == task_id;
    if (v["event_type"] == "tool_execution_completed") tool_result = v["result"];
  }
  EXPECT_TRUE(completed_relayed);
  // The "output" field of the supplied value becomes the tool's result, without the exit code or
  // the JSON around it.
  EXPECT_EQ(tool_result, "remote ran");
  EXPECT_TRUE(o->pending_external_tasks_for(h.id()).empty());
  // Requests are counted from zero, so this is the second one. It shows that the external result
  // went back to the model, and not just to the listeners.
  EXPECT_NE(server.request(1).body.find("remote ran"), std::string::npos);
}

}  // namespace
}  // namespace zuv::orchestrator
