// Many sessions waiting on a slow model at once, through the paths that wait
// on the workers: side questions of streams, scheduled prompts run after a
// send, and team members bound to sessions. The model is a node server on
// 127.0.0.1 that answers each request after a delay; while every request
// waits there, the process must hold no more threads than the workers and a
// few. A blocking wait left on a worker aborts the test (ZUV_BLOCKING_CHECK=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_api/agent_api.hpp"
#include "platform/http.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "support/http_send.hpp"
#include "support/peers.hpp"
#include "support/slow_model.hpp"
#include "support/temp_workspace.hpp"
#include "team/runner.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;

using testing::kSlowAnswerMs;
using testing::process_threads;

class WaitsHoldNoThread : public ::testing::Test {
 protected:
  std::optional<testing::SlowModelServer> server;
  std::string url;
  testing::TempWorkspace ws{"zuv-waits-ws"};
  std::shared_ptr<agent_api::Agent> agent;
  std::size_t before = 0;

  void SetUp() override {
    ZUV_REQUIRE_PEER(std::system("node --version >/dev/null 2>&1") == 0
                         ? std::nullopt
                         : std::optional<std::string>("node is not installed"));
  }

  // The server holds each wave of requests until `gather` of them wait.
  void serve(int gather) {
    server.emplace(kSlowAnswerMs, gather);
    url = server->url();
    agent = platform::block_on(
        agent_api::Agent::create("default_model = \"openai/slow\"\nproviders {\n  name = \"openai\"\n"
                                 "  api_key = \"k\"\n  base_url = \"" +
                                 url + "\"\n  models { id = \"slow\" }\n}\n"));
    platform::Runtime::get();
  }

  std::shared_ptr<session::AgentSession> open_session() const {
    agent_api::SessionOptions options;
    options.planning_mode = prompts::PlanningMode::Disabled;
    return platform::block_on(agent->session(ws.str(), std::move(options)));
  }

  // The most threads seen while the requests wait on the server.
  static std::size_t peak_over(std::chrono::milliseconds span) {
    std::size_t peak = 0;
    const auto until = platform::Clock::now() + span;
    while (platform::Clock::now() < until) {
      peak = std::max(peak, process_threads());
      std::this_thread::sleep_for(20ms);
    }
    return peak;
  }

  Value stats() const {
    platform::http::Request req;
    req.url = url + "/stats";
    return Value::parse(testing::send_now(platform::http::Client(), req).body);
  }

  // The workers, a few more, and `extra` threads of the test's own.
  void expect_few_threads(std::size_t peak, std::size_t extra = 0) {
    const std::size_t workers = platform::Runtime::get().core_threads();
    RecordProperty("threads_before", static_cast<int>(before));
    RecordProperty("threads_peak", static_cast<int>(peak));
    RecordProperty("workers", static_cast<int>(workers));
    EXPECT_LE(peak, std::max(before, workers + 2) + 4 + extra)
        << "threads before: " << before << ", workers: " << workers;
  }
};

TEST_F(WaitsHoldNoThread, SideQuestionsOfStreams) {
  constexpr int kQuestions = 100;
  serve(kQuestions);
  auto session = open_session();
  before = process_threads();
  std::vector<session::EventStream> streams;
  for (int i = 0; i < kQuestions; ++i) streams.push_back(session->stream("/btw question " + std::to_string(i)));
  const std::size_t peak = peak_over(1000ms);
  int answered = 0;
  for (auto& s : streams) {
    while (auto ev = s.events.recv())
      if (auto* a = ev->get<agent::events::BtwAnswer>()) answered += a->answer == "Hello after the wait.";
    s.done.join();
  }
  EXPECT_EQ(answered, kQuestions);
  expect_few_threads(peak);
  EXPECT_EQ(stats()["peak"], kQuestions) << "every question waited on the server at once";
}

TEST_F(WaitsHoldNoThread, ScheduledPromptsRunAfterSends) {
  constexpr int kSessions = 40;
  serve(kSessions);
  std::vector<std::shared_ptr<session::AgentSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(open_session());
    sessions.back()->cron_scheduler().create_task("scheduled " + std::to_string(i), 0s, false);
    sessions.back()->cron_scheduler().tick();
  }
  before = process_threads();
  std::vector<platform::Task<agent::AgentResult>> sends;
  for (int i = 0; i < kSessions; ++i)
    sends.push_back(platform::spawn(sessions[i]->send("prompt " + std::to_string(i))));
  // The sends' runs, then the scheduled ones, each all at once.
  const std::size_t peak = peak_over(std::chrono::milliseconds(2 * kSlowAnswerMs + 500));
  for (auto& s : sends) EXPECT_EQ(s.join().text, "Hello after the wait.");
  expect_few_threads(peak);
  // Each scheduled prompt ran after its send and continued the history it left.
  for (int i = 0; i < kSessions; ++i) {
    const std::vector<llm::Message> h = sessions[i]->history();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].text(), "prompt " + std::to_string(i));
    EXPECT_EQ(h[2].text(), "scheduled " + std::to_string(i));
    EXPECT_EQ(h[3].text(), "Hello after the wait.");
  }
  const Value counts = stats();
  EXPECT_EQ(counts["requests"], 2 * kSessions);
  EXPECT_EQ(counts["peak"], kSessions);
}

// Answers at once, without the model.
class Instant final : public agent_teams::AgentExecutor {
 public:
  explicit Instant(std::string text) : text_(std::move(text)) {}
  platform::Async<std::string> execute(std::string) override { co_return text_; }

 private:
  std::string text_;
};

TEST_F(WaitsHoldNoThread, TeamMembersBoundToSessions) {
  constexpr int kWorkers = 40;
  serve(kWorkers);
  agent_teams::AgentTeam team("many", agent_teams::TeamConfig{50, 128, 3, 10});
  team.add_member("lead", agent_teams::TeamRole::Lead);
  team.add_member("reviewer", agent_teams::TeamRole::Reviewer);
  std::string tasks;
  for (int i = 0; i < kWorkers; ++i) {
    team.add_member("worker-" + std::to_string(i), agent_teams::TeamRole::Worker);
    tasks += (i ? ", \"task " : "\"task ") + std::to_string(i) + "\"";
  }
  agent_teams::TeamRunner runner(std::move(team));
  runner.bind_session("lead", std::make_shared<Instant>("{\"tasks\": [" + tasks + "]}"));
  runner.bind_session("reviewer", std::make_shared<Instant>("APPROVED"));
  for (int i = 0; i < kWorkers; ++i)
    runner.bind_session("worker-" + std::to_string(i), agent_teams::session_executor(open_session()));

  before = process_threads();
  std::optional<agent_teams::TeamRunResult> result;
  std::thread run([&] { result = platform::block_on(runner.run_until_done("many notes")); });
  const std::size_t peak = peak_over(1000ms);
  run.join();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->done_tasks.size(), static_cast<std::size_t>(kWorkers));
  for (const auto& t : result->done_tasks) EXPECT_EQ(t.result, "Hello after the wait.");
  expect_few_threads(peak, 1);  // the run's own thread
  EXPECT_EQ(stats()["peak"], kWorkers) << "every member waited on the server at once";
}

}  // namespace
}  // namespace zuv
