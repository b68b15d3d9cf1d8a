// Requests a server sends of its own accord, on the notification stream of
// either HTTP transport, while a call of the client's waits for them to be
// answered: "ping" with an empty result, anything else with -32601, each
// POSTed back as the transport posts its messages.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "mcp/client.hpp"
#include "mcp/internal/transport/http_sse.hpp"
#include "mcp/internal/transport/streamable_http.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"

using namespace zuv;
using namespace zuv::mcp;
using zuv::testing::HttpServer;
using zuv::testing::RecordedRequest;
using zuv::testing::Reply;

namespace {

constexpr const char* kElicit =
    R"({"jsonrpc":"2.0","id":"e-1","method":"elicitation/create","params":{"message":"name?","requestedSchema":{"type":"object"}}})";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
constexpr const char* kElicitAnswer = R"({"error":{"code":-32601,"message":"Method not found"},"id":"e-1","jsonrpc":"2.0"})";
constexpr const char* kPingAnswer = R"({"id":7,"jsonrpc":"2.0","result":{}})";

// The server: its event stream opens once a call is pending and carries two
// requests; the call is answered only when both answers have come back (or
// after 20 s, with a text that says they did not).
struct Server {
  std::string stream_path, post_path;
  bool session;  // streamable HTTP: a session id on the handshake
  std::mutex mu;
  std::condition_variable cv;
  bool calling = false;
  std::vector<RecordedRequest> answers;

  Reply handle(const RecordedRequest& r) {
    auto wait = [&](auto cond) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, std::chrono::seconds(20), cond);
    };
    if (r.method == "GET" && r.path() == stream_path) {
      if (!wait([&] { return calling; })) return Reply::status(503, "");
      return Reply::sse_stalled({std::string("data: ") + kElicit + "\n\n", std::string("data: ") + kPing + "\n\n"});
    }
    if (r.method != "POST" || r.path() != post_path) return Reply::status(200, "");
    if (r.body.find("\"initialize\"") != std::string::npos)
      return Reply::json(
          200,
          R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})",
          session ? zuv::testing::HeaderPairs{{"Mcp-Session-Id", "s-1"}} : zuv::testing::HeaderPairs{});
    if (r.body.find("\"tools/call\"") != std::string::npos) {
      {
        std::lock_guard lk(mu);
        calling = true;
      }
      cv.notify_all();
      const bool answered = wait([&] { return answers.size() >= 2; });
      return Reply::json(200, std::string(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":")") +
                                  (answered ? "answered" : "unanswered") + R"("}]}})");
    }
    if (r.body.find("\"method\"") == std::string::npos) {  // an answer of the client's
      {
        std::lock_guard lk(mu);
        answers.push_back(r);
      }
      cv.notify_all();
    }
    return Reply::status(202, "");
  }
};

}  // namespace

TEST(McpServerRequests, AnsweredOnTheNotificationStreamOfBothHttpTransports) {
  struct Case {
    const char* name;
    const char* stream_path;
    const char* post_path;
    bool session;
    std::function<std::shared_ptr<McpTransport>(const std::string& base)> connect;
  };
  const Case cases[] = {
      {"streamable HTTP", "/mcp", "/mcp", true,
       [](const std::string& base) {
         return transport::streamable_http::StreamableHttpTransport::connect_with_timeout(base + "/mcp", {}, 60);
       }},
      {"HTTP+SSE", "/sse", "/message", false,
       [](const std::string& base) {
         return platform::block_on(transport::http_sse::HttpSseTransport::connect_with_timeout(base, {}, 60));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<Server>();
    state->stream_path = c.stream_path;
    state->post_path = c.post_path;
    state->session = c.session;
    HttpServer server;
    server.set_handler([state](const RecordedRequest& r) { return state->handle(r); });
    auto t = c.connect(server.url());
    McpClient client("s", t);
    platform::block_on(client.initialize());
    auto result = platform::block_on(client.call_tool("t", Value::object()));
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(std::get<ToolContent::Text>(result.content[0].value).text, "answered");
    platform::block_on(t->close());

    std::lock_guard lk(state->mu);
    ASSERT_EQ(state->answers.size(), 2u);
    EXPECT_EQ(state->answers[0].body, kElicitAnswer);
    EXPECT_EQ(state->answers[1].body, kPingAnswer);
    for (const auto& a : state->answers) {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
      if (c.session) {
        EXPECT_EQ(a.header("Mcp-Session-Id"), "s-1");
      }
    }
  }
}
