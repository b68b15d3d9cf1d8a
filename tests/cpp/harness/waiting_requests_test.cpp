// Many requests waiting at once on a harness hold no thread each, over every
// transport: the harness keeps every answer until all of them have reached
// it, and the process's threads are counted meanwhile. The harness is a
// child process (stdio, HTTP) or, for WebSocket, a server of one connection.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cpp/harness/ws_server.hpp"
#include "harness/src/client.hpp"
#include "harness/src/transport/http.hpp"
#include "harness/src/transport/stdio.hpp"
#include "harness/src/transport/websocket.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "support/harness/py_harness.hpp"
#include "support/proc_status.hpp"
#include "support/py_http_server.hpp"

namespace zuv_qlx {
namespace {

using namespace std::chrono_literals;
using protocol::Decision;
using protocol::EventType;
using zuv::Value;
using zuv::platform::block_on;
using zuv::testing::WsAction;

// No answer comes before the test releases them: longer than the test.
constexpr auto kPatience = 600s;

// kHoldingHarness over HTTP, for PyHttpServer.
constexpr const char* kHttpHarness = R"PY(
class Handler(Quiet):
    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        p = msg["params"]["payload"]
        if p["tool"] == "hold":
            gate.hold()
            result = {"decision": "block", "reason": "released"}
        elif p["tool"] == "held":
            gate.held(p["arguments"]["n"])
            result = {"decision": "allow"}
        else:
            gate.release()
            result = {"decision": "allow"}
        body = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode()
        self.reply(200, body, "application/json")
)PY";

// kHoldingHarness over one WebSocket connection.
class HoldingWsHarness {
 public:
  // The handler captures this and runs on the server's side, so it touches the members below from
  // a thread other than the test's.
  HoldingWsHarness() : server_([this](const std::string& text) { return answer(Value(zuv::json::parse(text))); }) {}
  std::string url() const { return server_.url(); }

 private:
  static WsAction reply(const Value& id, Value result) {
    return WsAction::text(Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump());
  }
  // Returns what to send now, which need not concern msg. With n = 200, a "held" that arrives
  // after 150 holds returns nothing; the 200th hold then returns the answer to that earlier
  // "held". A hold's own answer waits for the release.
  std::vector<WsAction> answer(const Value& msg) {
    std::vector<WsAction> out;
    std::lock_guard lk(mu_);
    const Value& p = msg["params"]["payload"];
    if (p["tool"] == "hold") {
      held_.push_back(msg["id"]);
    } else if (p["tool"] == "held") {
      barrier_.emplace(msg["id"], p["arguments"]["n"].get<std::size_t>());
    } else {
      // The held requests are answered first and the release last, so by the time the release has
      // its answer the others have been sent on the same connection.
      for (const auto& id : held_) out.push_back(reply(id, {{"decision", "block"}, {"reason", "released"}}));
      held_.clear();
      out.push_back(reply(msg["id"], {{"decision", "allow"}}));
    }
    if (barrier_ && held_.size() >= barrier_->second) {
      out.push_back(reply(barrier_->first, {{"decision", "allow"}}));
      // Cleared once answered; otherwise a further hold would answer the same id again.
      barrier_.reset();
    }
    return out;
  }

  std::mutex mu_;
  std::vector<Value> held_;
  std::optional<std::pair<Value, std::size_t>> barrier_;
  // Declared last, so it is built after the mutex and the lists its handler uses and destroyed
  // before them.
  zuv::testing::WsServer server_;
};

class WaitingRequests : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<transport::TransportLayer> open() {
    // The parameter is a const char*; as a std::string it is compared by content and not by
    // pointer.
    const std::string kind = GetParam();
    if (kind == "stdio") {
      auto t = transport::stdio::StdioTransport::spawn(stdio_.program(), stdio_.args(), kPatience);
      EXPECT_TRUE(stdio_.wait_ready());
      return t;
    }
    if (kind == "http") {
      // The HTTP and WebSocket servers are created on demand, so a run has just the one its
      // parameter asks for.
      http_.emplace(dir_.path(), kHttpHarness);
      return std::make_unique<transport::http::HttpTransport>(http_->url(), std::nullopt, kPatience);
    }
    ws_.emplace();
    return block_on(transport::websocket::WebSocketTransport::connect(ws_->url(), std::nullopt, kPatience));
  }

  // Stands before http_, which works in this directory, and so outlives it.
  zuv::testing::TempWorkspace dir_{"zuv-qlx-waiting"};
  zuv::testing::PyHarness stdio_{zuv::testing::kHoldingHarness};
  std::optional<zuv::testing::PyHttpServer> http_;
  std::optional<HoldingWsHarness> ws_;
};

TEST_P(WaitingRequests, ManyRequestsWaitWithoutAThreadEach) {
  constexpr int kRequests = 200;
  QlxClient client(open());
  // spawn() sets each request going without blocking here. The tasks are kept so that their
  // results can be collected after the release.
  std::vector<zuv::platform::Task<Decision>> waiting;
  waiting.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i)
    waiting.push_back(zuv::platform::spawn(client.send_event(EventType::PreAction, Value{{"tool", "hold"}})));
  // Answered once every request waits at the harness.
  const Decision held = block_on(
      client.send_event(EventType::PreAction, Value{{"tool", "held"}, {"arguments", {{"n", kRequests}}}}));
  // The harness allows this request once it holds all 200 others. Its answer therefore proves that
  // they are waiting at the far end when the threads are counted on the next line, and not still
  // queued on this side.
  EXPECT_TRUE(held.get<Decision::Allow>());
  const long threads = zuv::testing::thread_count();
  RecordProperty("threads", static_cast<int>(threads));
  EXPECT_LE(threads, zuv::testing::thread_bound()) << kRequests << " requests waiting";

  // Any tool other than "hold" and "held" opens the gate. The count had to be taken before this,
  // while the requests were still unanswered.
  EXPECT_TRUE(block_on(client.send_event(EventType::PreAction, Value{{"tool", "release"}})).get<Decision::Allow>());
  for (auto& w : waiting) {
    const Decision d = w.join();
    // Held requests get a block and the two control requests an allow, so an answer routed to the
    // wrong request shows up here. The assertion also guards the pointer used on the next line.
    ASSERT_TRUE(d.get<Decision::Block>());
    EXPECT_EQ(d.get<Decision::Block>()->reason, "released");
  }
}

// The name function puts the transport into the test's name, which then ends in /http and not in
// /1.
INSTANTIATE_TEST_SUITE_P(Transports, WaitingRequests, ::testing::Values("stdio", "http", "websocket"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zuv_qlx
