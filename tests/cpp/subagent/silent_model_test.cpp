// A whole run against a model server that goes silent, through the real
// provider clients: one request, then one clear error that names the idle
// time-out, within twice the limit, whatever the provider, the streaming, the
// circuit breaker and the planner's own calls.
#include "agent_fixture.hpp"
#include "support/http_server.hpp"
#include "support/idle_limit.hpp"

namespace zuv::agent::test {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 1000ms;

struct Case {
  std::string provider;
  bool listen;     // streamed, with a non-streamed fallback on a failed set-up
  bool head_first;  // the head arrives, then silence
  prompts::PlanningMode planning;
  bool goal_tracking;

  std::string name() const {
    return provider + (listen ? " streamed" : " plain") + (head_first ? " head-then-silence" : " silent") +
           (planning == prompts::PlanningMode::Disabled ? "" : " planned") + (goal_tracking ? "+goal" : "");
  }
};

struct Ending {
  std::optional<Error> error;
  Clock::duration took{};
  std::size_t requests = 0;
};

class SilentModel : public LoopTest {
 protected:
  testing::ShortIdleLimit limit{kLimit};

  Ending run_case(const Case& c) {
    HttpServer server;
    // Every request meets the same silence.
    server.set_handler([head_first = c.head_first, listen = c.listen](const testing::RecordedRequest&) {
      if (!head_first) return Reply().stall();
      return Reply::chunked_head(200, {{"Content-Type", listen ? "text/event-stream" : "application/json"}}).stall();
    });
    std::shared_ptr<llm::LlmClient> client = provider_client(c.provider, server.url());
    AgentConfig cfg = config;
    cfg.planning_mode = c.planning;
    cfg.goal_tracking = c.goal_tracking;
    AgentLoop loop(client, exec, tools::ToolContext(ws.path()), cfg);
    EventLog log;
    OptEventSender tx;
    if (c.listen) tx = log.sender();
    Ending out;
    const auto start = Clock::now();
    try {
      // No keyword tells the style of this prompt: Auto asks the model first.
      platform::block_on(loop.run({.prompt = "zebra", .event_tx = std::move(tx)}));
    } catch (const Error& e) {
      out.error = e;
    }
    out.took = Clock::now() - start;
    if (c.listen) log.wait_closed();
    out.requests = server.request_count();
    return out;
  }
};

TEST_F(SilentModel, OneSendEndsWithTheIdleTimeOutWithinTwiceTheLimit) {
  std::vector<Case> cases;
  for (const char* provider : {"anthropic", "openai"})
    for (bool listen : {false, true})
      for (bool head_first : {false, true}) {
        cases.push_back({provider, listen, head_first, prompts::PlanningMode::Disabled, false});
        cases.push_back({provider, listen, head_first, prompts::PlanningMode::Auto, false});
        cases.push_back({provider, listen, head_first, prompts::PlanningMode::Enabled, true});
      }
  const std::vector<Ending> endings = side_by_side(cases, [this](const Case& c) { return run_case(c); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name());
    const Ending& e = endings[i];
    ASSERT_TRUE(e.error) << "the run did not fail";
    EXPECT_EQ(e.error->kind(), ErrorKind::Timeout) << e.error->message();
    EXPECT_NE(e.error->message().find("(idle time-out)"), std::string::npos) << e.error->message();
    EXPECT_LT(e.took, 2 * kLimit);
    // Neither the circuit breaker, the non-streamed fallback nor a planner's
    // fallback asked the silent model again.
    EXPECT_EQ(e.requests, 1u);
  }
}

}  // namespace
}  // namespace zuv::agent::test
