// The awaitable model calls of every provider, run under spawn on the
// workers (where a blocking wait aborts the process), against loopback
// servers speaking each provider's wire format: each case is run through the
// loop of the test's own thread (block_on) and then on a worker, which must
// send the same requests and end the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/anthropic.hpp"
#include "llm/internal/zhipu.hpp"
#include "llm/openai.hpp"
#include "platform/await.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "support/http_send.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"
#include "support/slow_model.hpp"
#include "test_util.hpp"

namespace zuv::llm {
namespace {

using namespace std::chrono_literals;
using llm_test::Collected;
using llm_test::ev;
using testing::HttpServer;
using testing::Reply;

enum class Wire { Anthropic, OpenAi };

struct Provider {
  const char* name;
  Wire wire;
};
const Provider kProviders[] = {{"anthropic", Wire::Anthropic}, {"openai", Wire::OpenAi}, {"zhipu", Wire::OpenAi}};

std::shared_ptr<LlmClient> client_for(const Provider& p, const std::string& url,
                                      std::chrono::milliseconds idle = 20s) {
  const std::string name = p.name;
  if (name == "anthropic") {
    auto c = std::make_shared<AnthropicClient>(AnthropicClient("sk-ant-secret", "claude-test").with_base_url(url));
    c->http = llm_test::test_transport(idle);
    c->retry_config.initial_delay_ms = 1;
    return c;
  }
  if (name == "zhipu") {
    auto c = std::make_shared<ZhipuClient>("zk-secret", "glm-test");
    c->inner.base_url = url;
    c->inner.http = llm_test::test_transport(idle);
    c->inner.retry_config.initial_delay_ms = 1;
    return c;
  }
  auto c = std::make_shared<OpenAiClient>(OpenAiClient("sk-oa-secret", "gpt-test").with_base_url(url));
  c->http = llm_test::test_transport(idle);
  c->retry_config.initial_delay_ms = 1;
  return c;
}

// ---- the wire ---------------------------------------------------------------------

std::string answer_json(Wire w, bool tool_call) {
  if (w == Wire::Anthropic)
    return tool_call ? R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test","content":[)"
                       R"({"type":"text","text":"Reading."},)"
                       R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt"}}],)"
                       R"("stop_reason":"tool_use","usage":{"input_tokens":9,"output_tokens":4}})"
                     : R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test",)"
                       R"("content":[{"type":"text","text":"Hi there"}],"stop_reason":"end_turn",)"
                       R"("usage":{"input_tokens":9,"output_tokens":2}})";
  return tool_call ? R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-test","choices":[{"index":0,)"
                     R"("message":{"role":"assistant","content":"Reading.","tool_calls":[{"id":"call_1",)"
                     R"("type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]},)"
                     R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})"
                   : R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-test","choices":[{"index":0,)"
                     R"("message":{"role":"assistant","content":"Hi there"},"finish_reason":"stop"}],)"
                     R"("usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})";
}

// The first event of a streamed answer: the text "He".
std::string first_text(Wire w) {
  if (w == Wire::Anthropic)
    return "event: message_start\n" +
           ev(R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant",)"
              R"("content":[],"model":"claude-test","usage":{"input_tokens":9,"output_tokens":1}}})") +
           "event: content_block_start\n" +
           ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           "event: content_block_delta\n" +
           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"He"}})");
  return ev(R"({"id":"chatcmpl-2","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,)"
            R"("delta":{"role":"assistant","content":"He"},"finish_reason":null}]})");
}

// The rest of a streamed answer: more text, a tool call, the stop and the usage.
std::vector<std::string> rest_of_stream(Wire w) {
  if (w == Wire::Anthropic)
    return {"event: content_block_delta\n" +
                ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"llo"}})") +
                ev(R"({"type":"content_block_stop","index":0})"),
            ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_2",)"
               R"("name":"read","input":{}}})") +
                ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                   R"("partial_json":"{\"path\":"}})"),
            ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
               R"("partial_json":"\"a.txt\"}"}})") +
                ev(R"({"type":"content_block_stop","index":1})") +
                ev(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})") +
                ev(R"({"type":"message_stop"})")};
  const std::string pre = R"({"id":"chatcmpl-2","object":"chat.completion.chunk","model":"gpt-test","choices":[)";
  return {ev(pre + R"({"index":0,"delta":{"content":"llo"},"finish_reason":null}]})"),
          ev(pre + R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_2","type":"function",)"
                   R"("function":{"name":"read","arguments":"{\"path\":"}}]},"finish_reason":null}]})"),
          ev(pre + R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},)"
                   R"("finish_reason":"tool_calls"}]})") +
              ev(pre + R"(],"usage":{"prompt_tokens":9,"completion_tokens":7,"total_tokens":16}})") +
              "data: [DONE]\n\n"};
}

Reply whole_stream(Wire w) {
  std::vector<std::string> pieces{first_text(w)};
  for (auto& p : rest_of_stream(w)) pieces.push_back(std::move(p));
  return Reply::sse(pieces, 5ms);
}

Reply stream_head_then(Wire w) {
  return Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}}).chunk(first_text(w));
}

// ---- how a call ended -------------------------------------------------------------

// A call's ending in lines: the answer (or the streamed events and the final
// answer), or the error's kind and text with its causes.
using Ending = std::vector<std::string>;

void add_answer(Ending& out, const LlmResponse& r) {
  out.push_back("answer:" + r.text());
  for (const auto& t : r.tool_calls()) out.push_back("tool:" + t.id + "/" + t.name + "/" + json::dump(t.args));
  out.push_back("stop:" + r.stop_reason.value_or("-"));
  out.push_back("usage:" + std::to_string(r.usage.prompt_tokens) + "/" + std::to_string(r.usage.completion_tokens) +
                "/" + std::to_string(r.usage.total_tokens));
  if (r.meta)
    out.push_back("meta:" + r.meta->provider.value_or("-") + " " + r.meta->response_id.value_or("-") + " " +
                  r.meta->request_url.value_or("-"));
}

void add_stream(Ending& out, const Collected& got) {
  for (const auto& t : got.trace) out.push_back(t);
  if (got.failure) out.push_back("failure kind " + std::to_string(static_cast<int>(*got.failure)));
  if (got.done) add_answer(out, *got.done);
  out.push_back(got.closed ? "closed" : "still open");
}

void add_error(Ending& out, const Error& e) {
  out.push_back(std::string("error:") + error_kind_name(e.kind()) + ": " + e.long_form());
}

const History& history() {
  static const History h{Message::user("Read a.txt")};
  return h;
}
const std::optional<std::string> kSystem = "Be brief.";
const ToolList& tools() {
  static const ToolList t{{"read", "Read a file", Value{{"type", "object"}}}};
  return t;
}

platform::Async<Ending> awaited_call(LlmClient& c, bool streamed, platform::CancellationToken* token,
                                     bool cancel_in_body) {
  Ending out;
  std::optional<Error> failure;
  try {
    if (!streamed) {
      add_answer(out, co_await c.complete(history(), kSystem, tools(), token));
    } else {
      LlmStream stream = co_await c.complete_streaming(history(), kSystem, tools(), token);
      Collected got;
      std::vector<StreamEvent> batch;
      while (co_await stream.next(batch)) {
        for (auto& ev : batch) {
          llm_test::note(got, ev);
          if (cancel_in_body) token->cancel();
        }
        batch.clear();
      }
      got.closed = true;
      add_stream(out, got);
    }
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) add_error(out, *failure);
  co_return out;
}

// The same call awaited on this thread's own loop.
Ending blocking_call(LlmClient& c, bool streamed, platform::CancellationToken* token, bool cancel_in_body) {
  return platform::block_on(awaited_call(c, streamed, token, cancel_in_body));
}

std::string joined(const Ending& e) {
  std::string out;
  for (const auto& line : e) out += line + "\n";
  return out;
}

// ---- the table --------------------------------------------------------------------

enum class Cancel { No, AtHead, InBody };

struct Case {
  const char* name;
  bool streamed;
  std::function<std::vector<Reply>(Wire)> replies;  // the script of one call
  std::string expect;                               // a line of the ending must hold this
  Cancel cancel = Cancel::No;
  std::chrono::milliseconds idle = 20s;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"text answer", false, [](Wire w) { return std::vector{Reply::json(200, answer_json(w, false))}; },
       "answer:Hi there"},
      {"tool call", false, [](Wire w) { return std::vector{Reply::json(200, answer_json(w, true))}; },
       R"(/read/{"path":"a.txt"})"},
      {"streamed events", true, [](Wire w) { return std::vector{whole_stream(w)}; }, R"(/read/{"path":"a.txt"})"},
      {"429 then success", false,
       [](Wire w) {
         return std::vector{Reply::json(429, "slow down", {{"Retry-After", "0.05"}}), Reply::json(200, answer_json(w, false))};
       },
       "answer:Hi there"},
      {"429 then a stream", true,
       [](Wire w) { return std::vector{Reply::json(429, "slow down", {{"Retry-After", "0.05"}}), whole_stream(w)}; },
       "done"},
      {"every attempt refused", true,
       [](Wire) {
         return std::vector{Reply::json(503, "down"), Reply::json(503, "down"), Reply::json(503, "down"),
                            Reply::json(503, "still down")};
       },
       "failed after 4 attempts. Last status: 503 Service Unavailable Body: still down"},
      {"400 error", false, [](Wire) { return std::vector{Reply::json(400, R"({"error":"bad request"})")}; },
       R"((400 Bad Request): {"error":"bad request"})"},
      {"400 error streamed", true, [](Wire) { return std::vector{Reply::json(400, R"({"error":"bad request"})")}; },
       R"((400 Bad Request): {"error":"bad request"})"},
      {"broken stream", true, [](Wire w) { return std::vector{std::move(stream_head_then(w).reset())}; },
       "failed:Stream error: "},
      {"cancelled waiting for the head", false, [](Wire) { return std::vector{std::move(Reply().stall())}; },
       "error:Cancelled", Cancel::AtHead},
      {"cancelled waiting for the streamed head", true, [](Wire) { return std::vector{std::move(Reply().stall())}; },
       "error:Cancelled", Cancel::AtHead},
      {"cancelled in the body", true, [](Wire w) { return std::vector{std::move(stream_head_then(w).stall())}; },
       "closed", Cancel::InBody},
      {"idle in the body", true, [](Wire w) { return std::vector{std::move(stream_head_then(w).stall())}; },
       "(idle time-out)", Cancel::No, 1000ms},
      {"idle before the head", false, [](Wire) { return std::vector{std::move(Reply().stall())}; },
       "(idle time-out)", Cancel::No, 1000ms},
  };
  return all;
}

// Runs one call, cancelling its token once the server has `requests_before + 1` requests when asked.
template <class Run>
Ending with_cancel(HttpServer& server, const Case& c, Run run) {
  platform::CancellationToken token;
  std::thread canceller;
  if (c.cancel == Cancel::AtHead)
    canceller = std::thread([&server, &token, n = server.request_count() + 1] {
      server.wait_for_requests(n);
      token.cancel();
    });
  Ending out = run(&token, c.cancel == Cancel::InBody);
  if (canceller.joinable()) canceller.join();
  return out;
}

void expect_same_requests(const testing::RecordedRequest& a, const testing::RecordedRequest& b) {
  EXPECT_EQ(a.method, b.method);
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.headers, b.headers);
  EXPECT_EQ(a.body, b.body);
}

TEST(AsyncCalls, EveryCaseEndsAlikeUnderBlockOnAndOnAWorkerWithTheSameRequests) {
  for (const auto& p : kProviders) {
    for (const auto& c : cases()) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      HttpServer server;
      auto client = client_for(p, server.url(), c.idle);
      for (auto& r : c.replies(p.wire)) server.enqueue(std::move(r));
      const Ending blocking = with_cancel(server, c, [&](platform::CancellationToken* token, bool in_body) {
        return blocking_call(*client, c.streamed, token, in_body);
      });
      const std::size_t sent = server.request_count();
      for (auto& r : c.replies(p.wire)) server.enqueue(std::move(r));
      const Ending awaited = with_cancel(server, c, [&](platform::CancellationToken* token, bool in_body) {
        return platform::spawn(awaited_call(*client, c.streamed, token, in_body)).join();
      });
      EXPECT_EQ(joined(awaited), joined(blocking));
      EXPECT_NE(joined(awaited).find(c.expect), std::string::npos) << joined(awaited);
      ASSERT_EQ(server.request_count(), 2 * sent);
      for (std::size_t i = 0; i < sent; ++i) expect_same_requests(server.request(sent + i), server.request(i));
      if (c.cancel == Cancel::InBody) {
        EXPECT_TRUE(server.wait_for_client_aborts(2, 10s));
      }
    }
  }
}

// ---- the receiver -----------------------------------------------------------------

platform::Async<bool> first_event_then_drop(LlmClient& c) {
  LlmStream stream = co_await c.complete_streaming(history(), kSystem, tools());
  std::vector<StreamEvent> batch;
  while (batch.empty()) {
    const bool more = co_await stream.next(batch);
    if (!more) break;
  }
  co_return !batch.empty();
}  // the stream goes here, while the server is silent

TEST(AsyncCalls, DroppingTheReceiverEndsTheTransfer) {
  for (const auto& p : kProviders) {
    SCOPED_TRACE(p.name);
    HttpServer server;
    server.enqueue(std::move(stream_head_then(p.wire).stall()));
    auto client = client_for(p, server.url());
    EXPECT_TRUE(platform::spawn(first_event_then_drop(*client)).join());
    const auto dropped = platform::Clock::now();
    EXPECT_TRUE(server.wait_for_client_aborts(1, 10s));
    EXPECT_LT(platform::Clock::now() - dropped, 3s);
  }
}

// A whole stream awaited under block_on: its body is read by that loop while
// the reader waits there.
platform::Async<Collected> streamed_here(LlmClient& c) {
  LlmStream stream = co_await c.complete_streaming(history(), kSystem, tools());
  co_return co_await llm_test::collect_async(stream);
}

TEST(AsyncCalls, AStreamAwaitedUnderBlockOnIsReadByItsLoop) {
  HttpServer server;
  server.enqueue(whole_stream(Wire::OpenAi));
  auto client = client_for(kProviders[1], server.url());
  const Collected got = platform::block_on(streamed_here(*client));
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.done->text(), "Hello");
}

// ---- many at once -----------------------------------------------------------------

platform::Async<std::string> streamed_text(LlmClient& c) {
  LlmStream stream = co_await c.complete_streaming(history(), kSystem, tools());
  std::vector<StreamEvent> batch;
  while (co_await stream.next(batch)) {
    for (auto& ev : batch) {
      if (auto* d = std::get_if<StreamEvent::Done>(&ev.value)) co_return d->response.text();
      if (auto* f = std::get_if<StreamEvent::Failed>(&ev.value)) co_return "failed: " + f->error.message();
    }
    batch.clear();
  }
  co_return "closed without an answer";
}

TEST(AsyncCalls, TwoHundredStreamsWaitAtOnceOnTheWorkersAlone) {
  ZUV_REQUIRE_PEER(std::system("node --version >/dev/null 2>&1") == 0
                       ? std::nullopt
                       : std::optional<std::string>("node is not installed"));
  constexpr int kCalls = 200;
  const testing::SlowModelServer server(testing::kSlowAnswerMs, kCalls);
  const std::string url = server.url();

  auto& rt = platform::Runtime::get();
  const std::size_t before = testing::process_threads();
  OpenAiClient client = OpenAiClient("k", "slow").with_base_url(url);
  client.http = llm_test::test_transport();
  std::vector<platform::Task<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(platform::spawn(streamed_text(client)));
  // While they wait on the server, count the threads.
  std::size_t peak = 0;
  const auto until = platform::Clock::now() + 1000ms;
  while (platform::Clock::now() < until) {
    peak = std::max(peak, testing::process_threads());
    std::this_thread::sleep_for(20ms);
  }
  RecordProperty("threads_before", static_cast<int>(before));
  RecordProperty("threads_peak", static_cast<int>(peak));
  RecordProperty("workers", static_cast<int>(rt.core_threads()));
  int answered = 0;
  for (auto& c : calls) answered += c.join() == "Hello after the wait.";
  EXPECT_EQ(answered, kCalls);
  EXPECT_LE(peak, std::max(before, rt.core_threads() + 2) + 4)
      << "threads before: " << before << ", workers: " << rt.core_threads();
  // They were all in flight together: the server saw every one waiting at once.
  platform::http::Request stats;
  stats.url = url + "/stats";
  const Value counts = Value::parse(testing::send_now(platform::http::Client(), stats).body);
  EXPECT_EQ(counts["requests"], kCalls);
  EXPECT_EQ(counts["peak"], kCalls);
}

}  // namespace
}  // namespace zuv::llm
