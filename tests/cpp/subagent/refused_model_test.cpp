// A whole run against a provider that refuses the request itself (a bad key,
// a forbidden or unknown model, a request it will never take), through the
// real provider clients: one request, then one error of the refusal's kind
// that quotes the provider's words once, whatever the provider, the
// streaming, the circuit breaker and the planner's own calls. A provider that
// keeps failing (500, 529) is asked as often as the client's retry policy
// allows, once for the whole run, and the error says how often.
#include <fmt/format.h>

#include "agent_fixture.hpp"
#include "platform/http.hpp"
#include "support/http_server.hpp"

namespace zuv::agent::test {
namespace {

using testing::HttpServer;
using testing::Reply;

constexpr std::string_view kWords = "the provider's own words about this request";

struct Case {
  std::string provider;
  int status;
  bool listen;  // streamed, with a non-streamed fallback on a failed set-up
  prompts::PlanningMode planning;
  bool goal_tracking;

  std::string name() const {
    return provider + " " + std::to_string(status) + (listen ? " streamed" : " plain") +
           (planning == prompts::PlanningMode::Disabled ? ""
            : planning == prompts::PlanningMode::Auto   ? " auto"
                                                        : " planned") +
           (goal_tracking ? "+goal" : "");
  }
};

// The provider's error body for the status, in its own shape.
std::string refusal_body(const std::string& provider, int status) {
  const char* type = status == 401 ? "authentication_error"
                     : status == 403 ? "permission_error"
                     : status == 404 ? "not_found_error"
                                     : "invalid_request_error";
  if (provider == "anthropic")
    return fmt::format(R"({{"type":"error","error":{{"type":"{}","message":"{}"}}}})", type, kWords);
  return fmt::format(R"({{"error":{{"message":"{}","type":"{}","param":null,"code":null}}}})", kWords, type);
}

struct Ending {
  std::optional<Error> error;
  std::size_t requests = 0;
};

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class RefusedModel : public LoopTest {
 protected:
  Ending run_case(const Case& c) {
    HttpServer server;
    server.set_handler([body = refusal_body(c.provider, c.status), status = c.status](const testing::RecordedRequest&) {
      return Reply::json(status, body);
    });
    retry::RetryConfig policy;
    policy.initial_delay_ms = 1;  // the waits are not what is checked
    std::shared_ptr<llm::LlmClient> client = provider_client(c.provider, server.url(), policy);
    AgentConfig cfg = config;
    cfg.planning_mode = c.planning;
    cfg.goal_tracking = c.goal_tracking;
    cfg.circuit_breaker_threshold = 5;
    AgentLoop loop(client, exec, tools::ToolContext(ws.path()), cfg);
    EventLog log;
    OptEventSender tx;
    if (c.listen) tx = log.sender();
    Ending out;
    try {
      // No keyword tells the style of this prompt: Auto asks the model first.
      platform::block_on(loop.run({.prompt = "zebra", .event_tx = std::move(tx)}));
    } catch (const Error& e) {
      out.error = e;
    }
    if (c.listen) log.wait_closed();
    out.requests = server.request_count();
    return out;
  }
};

TEST_F(RefusedModel, OneSendMakesOneRequestAndEndsWithTheRefusal) {
  std::vector<Case> cases;
  for (const char* provider : {"anthropic", "openai"}) {
    for (bool listen : {false, true}) {
      cases.push_back({provider, 401, listen, prompts::PlanningMode::Disabled, false});
      cases.push_back({provider, 401, listen, prompts::PlanningMode::Auto, false});
      cases.push_back({provider, 401, listen, prompts::PlanningMode::Enabled, false});
      cases.push_back({provider, 401, listen, prompts::PlanningMode::Enabled, true});
    }
    for (int status : {400, 403, 404, 422}) {
      cases.push_back({provider, status, true, prompts::PlanningMode::Disabled, false});
      cases.push_back({provider, status, false, prompts::PlanningMode::Auto, false});
    }
    for (int status : {500, 529}) {
      for (bool listen : {false, true}) {
        cases.push_back({provider, status, listen, prompts::PlanningMode::Disabled, false});
        cases.push_back({provider, status, listen, prompts::PlanningMode::Auto, false});
        cases.push_back({provider, status, listen, prompts::PlanningMode::Enabled, true});
      }
    }
  }
  const std::vector<Ending> endings = side_by_side(cases, [this](const Case& c) { return run_case(c); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name());
    const Ending& e = endings[i];
    ASSERT_TRUE(e.error) << "the run did not fail";
    const int status = cases[i].status;
    EXPECT_EQ(e.error->kind(), platform::http::status_error_kind(status)) << e.error->long_form();
    EXPECT_EQ(occurrences(e.error->long_form(), kWords), 1u) << e.error->long_form();
    if (status >= 500) {
      // The retry policy's four attempts, and none of the run's own.
      EXPECT_EQ(e.requests, 4u);
      EXPECT_NE(e.error->message().find("LLM API request failed after 4 attempts. Last status: " +
                                        platform::http::status_display(status) + " Body: "),
                std::string::npos)
          << e.error->message();
      continue;
    }
    // Neither the circuit breaker, the non-streamed fallback nor a planner's
    // fallback plan asked again.
    EXPECT_EQ(e.requests, 1u);
    EXPECT_NE(e.error->message().find("(" + platform::http::status_display(status) + ")"), std::string::npos)
        << e.error->message();
  }
}

}  // namespace
}  // namespace zuv::agent::test
