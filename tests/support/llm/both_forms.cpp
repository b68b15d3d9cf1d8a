/*
 * Runs a blocking call and then an awaitable one through the same client against one loopback
 * server, turning results and exceptions alike into text. The server's recorded requests then
 * supply the bodies that were sent.
 */
#include "support/llm/both_forms.hpp"

#include "llm/anthropic.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/messages_wire.hpp"

namespace zuv::testing {

namespace {

std::string failure_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return "error: " + err->long_form();
  return std::string("error: ") + e.what();
}

// Catches inside the coroutine, so a failure comes back as text through join(). Both parameters
// are references and must outlive the task; the caller joins before they go.
platform::Async<std::string> awaited_text(const std::function<platform::Async<std::string>(llm::LlmClient&)>& awaited,
                                          llm::LlmClient& client) {
  std::string out;
  try {
    out = co_await awaited(client);
  } catch (const std::exception& e) {
    out = failure_text(e);
  }
  co_return out;
}

}  // namespace

BothForms run_both_forms(const std::string& answer, int status,
                         const std::function<std::string(llm::LlmClient&)>& blocking,
                         const std::function<platform::Async<std::string>(llm::LlmClient&)>& awaited) {
  HttpServer server;
  server.set_handler([&](const RecordedRequest&) {
    if (status == 200) return Reply::json(200, messages_text_body("claude-test", answer));
    return Reply::json(status, R"({"type":"error","error":{"type":"invalid_request_error","message":"refused here"}})");
  });
  llm::AnthropicClient client = llm::AnthropicClient("sk-test", "claude-test").with_base_url(server.url());
  client.retry_config.initial_delay_ms = 1;

  BothForms out;
  try {
    out.blocking = blocking(client);
  } catch (const std::exception& e) {
    out.blocking = failure_text(e);
  }
  out.awaited = platform::spawn(awaited_text(awaited, client)).join();
  // Requests are matched by arrival: index 0 is the blocking body and index 1 the awaited one,
  // which holds while each form sends exactly one. A form that sent nothing leaves its string
  // empty.
  const auto requests = server.requests();
  if (requests.size() > 0) out.blocking_request = requests[0].body;
  if (requests.size() > 1) out.awaited_request = requests[1].body;
  return out;
}

}  // namespace zuv::testing
