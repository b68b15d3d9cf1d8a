// Streamed bodies handed to a sink on the transfer's own thread, or run by
// the thread that waits for them, through the platform client and through the
// provider transport, against a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "llm/anthropic.hpp"
#include "llm/http_client.hpp"
#include "platform/http.hpp"
#include "platform/json/value.hpp"
#include "support/http_server.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using llm_test::test_transport;
using testing::HttpServer;
using testing::Reply;

// Records what a body sink is handed, and on which threads.
class RecordingSink : public platform::http::BodySink {
 public:
  bool on_chunk(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    threads_.push_back(std::this_thread::get_id());
    body_ += bytes;
    ++chunks_;
    return keep_going_;
  }
  void on_end(const std::optional<Error>& error) override {
    std::lock_guard lk(mu_);
    threads_.push_back(std::this_thread::get_id());
    ++ends_;
    error_ = error;
    cv_.notify_all();
  }
  bool consumer_gone() override { return gone_.load(); }

  bool wait_end(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ends_ > 0; });
  }
  void refuse_chunks() { keep_going_ = false; }
  void go_away() { gone_ = true; }

  std::string body() { std::lock_guard lk(mu_); return body_; }
  int ends() { std::lock_guard lk(mu_); return ends_; }
  std::size_t chunks() { std::lock_guard lk(mu_); return chunks_; }
  std::optional<Error> error() { std::lock_guard lk(mu_); return error_; }
  std::vector<std::thread::id> threads() { std::lock_guard lk(mu_); return threads_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  std::size_t chunks_ = 0;
  int ends_ = 0;
  std::optional<Error> error_;
  std::vector<std::thread::id> threads_;
  std::atomic<bool> keep_going_{true};
  std::atomic<bool> gone_{false};
};

platform::http::Request post_to(const HttpServer& server) {
  platform::http::Request req;
  req.method = "POST";
  req.url = server.url() + "/v1/messages";
  return req;
}

// Routes a 2xx body to `sink`, any other status to the response.
platform::http::BodyRoute route_to(std::shared_ptr<RecordingSink> sink) {
  return [sink](int status, const platform::http::Headers&) -> std::shared_ptr<platform::http::BodySink> {
    if (status < 200 || status > 299) return nullptr;
    return sink;
  };
}

TEST(BodySink, RoutedBodiesEndOnceOnTheTransferThread) {
  struct Case {
    const char* name;
    Reply reply;
    std::string body;         // what the sink must have been handed
    const char* error_part;   // nullptr: a clean end
    bool transient;
    // Long enough for a loaded machine's server; short where the silence is the case.
    std::chrono::milliseconds idle = 10s;
  };
  const std::string a = "event: x\ndata: 1\n\n", b = "data: 2\n\n";
  std::vector<Case> cases = {
      {"length", Reply::sse({a, b}, 20ms), a + b, nullptr, false},
      {"chunked", Reply::chunked(200, {{"Content-Type", "text/event-stream"}}, {a, b, a}, 10ms), a + b + a, nullptr,
       false},
      {"reset", Reply::chunked_head(200, {}).chunk(a).pause(50ms).reset(), a, "", true},
      {"idle", Reply::chunked_head(200, {}).chunk(a).stall(), a, "idle time-out", true, 1s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.enqueue(std::move(c.reply));
    platform::http::ClientOptions opts;
    opts.idle_timeout = c.idle;
    platform::http::Client client(opts);
    auto sink = std::make_shared<RecordingSink>();
    {
      auto r = client.send_streaming(post_to(server), route_to(sink));
      EXPECT_EQ(r.status(), 200);
      EXPECT_TRUE(r.routed());
      EXPECT_EQ(r.next_chunk(), std::nullopt);  // nothing comes through the response
    }  // dropping the response leaves the routed transfer running
    ASSERT_TRUE(sink->wait_end());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sink->ends(), 1);
    EXPECT_EQ(sink->body(), c.body);
    if (c.error_part) {
      ASSERT_TRUE(sink->error());
      EXPECT_NE(sink->error()->message().find(c.error_part), std::string::npos) << sink->error()->message();
      EXPECT_EQ(sink->error()->transient(), c.transient);
      EXPECT_FALSE(sink->error()->is_cancelled());
    } else {
      EXPECT_FALSE(sink->error()) << sink->error()->message();
    }
    auto threads = sink->threads();
    ASSERT_FALSE(threads.empty());
    for (auto id : threads) {
      EXPECT_EQ(id, threads.front());
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }
}

TEST(BodySink, ARouteThatDeclinesLeavesTheBodyToTheResponse) {
  HttpServer server;
  server.enqueue(Reply::json(429, R"({"error":"slow down"})", {{"Retry-After", "3"}}));
  platform::http::Client client;
  auto sink = std::make_shared<RecordingSink>();
  auto r = client.send_streaming(post_to(server), route_to(sink));
  EXPECT_EQ(r.status(), 429);
  EXPECT_FALSE(r.routed());
  EXPECT_EQ(r.read_all(), R"({"error":"slow down"})");
  EXPECT_EQ(sink->ends(), 0);
  EXPECT_EQ(sink->chunks(), 0u);
}

TEST(BodySink, AConsumerThatGoesAwayEndsTheTransfer) {
  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").stall());
  server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").pause(100ms).chunk("data: b\n\n").stall());
  server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").stall());
  platform::http::Client client;

  // Gone while the body is silent: noticed within about half a second.
  auto silent = std::make_shared<RecordingSink>();
  auto r1 = client.send_streaming(post_to(server), route_to(silent));
  silent->go_away();
  const auto started = platform::Clock::now();
  ASSERT_TRUE(silent->wait_end());
  EXPECT_LT(platform::Clock::now() - started, 3s);
  ASSERT_TRUE(silent->error());
  EXPECT_TRUE(silent->error()->is_cancelled());
  EXPECT_TRUE(server.wait_for_client_aborts(1, 10s));

  // A sink that refuses a piece ends the transfer there.
  auto refusing = std::make_shared<RecordingSink>();
  refusing->refuse_chunks();
  auto r2 = client.send_streaming(post_to(server), route_to(refusing));
  ASSERT_TRUE(refusing->wait_end());
  EXPECT_EQ(refusing->chunks(), 1u);
  EXPECT_TRUE(server.wait_for_client_aborts(2, 10s));

  // The request's token still aborts a routed transfer.
  platform::CancellationToken token;
  auto req = post_to(server);
  req.cancel = token;
  auto cancelled = std::make_shared<RecordingSink>();
  auto r3 = client.send_streaming(req, route_to(cancelled));
  token.cancel();
  ASSERT_TRUE(cancelled->wait_end());
  ASSERT_TRUE(cancelled->error());
  EXPECT_TRUE(cancelled->error()->is_cancelled());
  EXPECT_TRUE(server.wait_for_client_aborts(3, 10s));
}

// The provider transport's stream ends with the error a broken body gives.
TEST(BodySink, TransportStreamsEndWithStreamErrors) {
  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").pause(50ms).reset());
  server.enqueue(Reply::json(500, "down"));
  auto http = test_transport();
  auto [r, got] = llm_test::post_and_drain(*http, server.url(), {}, Value::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(got.bytes, "data: a\n\n");
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->message().rfind("Stream error: ", 0), 0u) << got.failure->message();
  EXPECT_TRUE(got.failure->transient());

  auto [failed, none] = llm_test::post_and_drain(*http, server.url(), {}, Value::object());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error_body, "down");
  EXPECT_TRUE(none.chunks.empty());
}

// A transport of its own, whose streams are lists of items: a provider reads
// them as it reads the standard transport's.
class ItemsTransport : public llm::HttpClient {
 public:
  explicit ItemsTransport(std::vector<llm::ByteStream::Item> items) : items_(std::move(items)) {}
  platform::Async<llm::HttpResponse> post_async(const std::string&, llm::HeaderList, const llm::BodyText&,
                                                const platform::CancellationToken*) override {
    co_return llm::HttpResponse{200, "{}"};
  }
  platform::Async<llm::StreamingHttpResponse> post_streaming_async(const std::string&, llm::HeaderList,
                                                                   const llm::BodyText&,
                                                                   const platform::CancellationToken*) override {
    co_return llm::StreamingHttpResponse{200, std::nullopt, llm::ByteStream::from_items(items_), ""};
  }

 private:
  std::vector<llm::ByteStream::Item> items_;
};

TEST(BodySink, OtherTransportsStreamTheirItems) {
  const std::string stop = llm_test::ev(R"({"type":"message_stop"})");
  const std::string delta =
      llm_test::ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ab"}})");
  struct Case {
    std::vector<llm::ByteStream::Item> items;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {{delta.substr(0, 9), delta.substr(9), stop}, {"text:ab", "done"}},
      {{delta, Error("boom"), stop}, {"text:ab", "failed:boom"}},
      {{}, {"failed:Stream ended without final response"}},
  };
  for (const auto& c : cases) {
    auto client = llm::AnthropicClient("k", "m").with_base_url("http://127.0.0.1:9");
    client.http = std::make_shared<ItemsTransport>(c.items);
    EXPECT_EQ(llm_test::stream_all(client, {llm::Message::user("x")}, std::nullopt, {}).trace, c.trace);
  }
}

using llm_test::ev;

// A reader that stops reading holds the socket back; reading again lets
// the whole answer through, in order.
TEST(BodySink, ASlowReaderHoldsTheStreamBack) {
  const int deltas = 300;
  std::string body = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})");
  for (int i = 0; i < deltas; ++i)
    body += ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"t)" +
               std::to_string(i) + R"( "}})");
  body += ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})");
  body += ev(R"({"type":"message_stop"})");
  HttpServer server;
  server.enqueue(Reply::sse({body}));
  auto c = llm::AnthropicClient("k", "m").with_base_url(server.url());
  c.http = test_transport();
  auto read_late = [&]() -> platform::Async<llm_test::Collected> {
    const llm::History messages{llm::Message::user("x")};
    const std::optional<std::string> system;
    const llm::ToolList tools;
    llm::LlmStream stream = co_await c.complete_streaming_async(messages, system, tools);
    co_await platform::sleep_async(200ms);  // nobody reads: the body waits
    co_return co_await llm_test::collect_async(stream);
  };
  auto got = platform::block_on(read_late());
  ASSERT_TRUE(got.closed);
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.trace.size(), static_cast<std::size_t>(deltas) + 1);
  for (int i = 0; i < deltas; ++i) ASSERT_EQ(got.trace[i], "text:t" + std::to_string(i) + " ");
  ASSERT_EQ(got.done->message.content.size(), 1u);
  std::string text;
  for (int i = 0; i < deltas; ++i) text += "t" + std::to_string(i) + " ";
  EXPECT_EQ(got.done->message.text(), text);
}


// ---- transfers run by the thread that waits for them ----------------------

// Hands each piece into a channel (room for one only) and records on which
// threads it was called; its consumer drives the transfer.
class ForwardingSink : public platform::http::BodySink {
 public:
  explicit ForwardingSink(platform::Sender<std::string> tx) : tx_(std::move(tx)) {}
  bool on_chunk(std::string_view bytes) override {
    note_thread();
    return tx_.send(std::string(bytes));
  }
  void on_end(const std::optional<Error>& error) override {
    note_thread();
    {
      std::lock_guard lk(mu_);
      error_ = error;
      ended_ = true;
    }
    cv_.notify_all();
    tx_ = platform::Sender<std::string>();
  }
  bool consumer_gone() override { return tx_.is_closed(); }
  bool consumer_drives() const override { return true; }

  bool wait_end(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ended_; });
  }
  std::optional<Error> error() { std::lock_guard lk(mu_); return error_; }
  std::vector<std::thread::id> threads() { std::lock_guard lk(mu_); return threads_; }

 private:
  void note_thread() {
    std::lock_guard lk(mu_);
    threads_.push_back(std::this_thread::get_id());
  }
  platform::Sender<std::string> tx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> error_;
  bool ended_ = false;
  std::vector<std::thread::id> threads_;
};

struct Forwarded {
  std::shared_ptr<ForwardingSink> sink;
  platform::Receiver<std::string> rx;
  platform::http::StreamingResponse response;
};

Forwarded forward(const platform::http::Client& client, const platform::http::Request& req) {
  auto [tx, rx] = platform::channel<std::string>(1);
  auto sink = std::make_shared<ForwardingSink>(std::move(tx));
  auto r = client.send_streaming(
      req, [sink](int, const platform::http::Headers&) -> std::shared_ptr<platform::http::BodySink> { return sink; },
      platform::http::BodyDrive::Caller);
  rx.drive_by(r.take_pump());
  return {sink, std::move(rx), std::move(r)};
}

TEST(CallerRunTransfer, TheWaitingThreadRunsTheBodyAndTheConnectionIsKept) {
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(ev(std::to_string(i)));
    whole += pieces.back();
  }
  HttpServer server;
  server.enqueue(Reply::sse(pieces, 1ms));
  server.enqueue(Reply::status(200, whole));
  server.enqueue(Reply::chunked(200, {}, {"abc", "def"}, 20ms));
  const std::string big(4 << 20, 'x');
  server.enqueue(Reply::status(200, big));
  platform::http::Client client;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto f = forward(client, post_to(server));
    EXPECT_EQ(f.response.status(), 200);
    std::string got;
    std::vector<std::string> batch;
    while (f.rx.recv_all(batch) == platform::RecvStatus::Value) {
      for (auto& b : batch) got += b;
      batch.clear();
    }
    EXPECT_EQ(got, whole);  // in order, though the channel holds one piece
    ASSERT_TRUE(f.sink->wait_end(0ms));
    EXPECT_FALSE(f.sink->error());
    for (auto id : f.sink->threads()) EXPECT_EQ(id, std::this_thread::get_id());
  }
  // A body left to the response is read through it, run the same way.
  auto r = client.send_streaming(post_to(server), {}, platform::http::BodyDrive::Caller);
  EXPECT_FALSE(r.routed());
  EXPECT_EQ(r.read_all(), "abcdef");
  EXPECT_EQ(server.connection_count(), 1u);

  // A body the socket already holds in full is still handed on a piece or
  // two per wait, not as much as curl could read at once.
  auto f = forward(client, post_to(server));
  std::size_t got = 0, most = 0;
  std::vector<std::string> batch;
  while (f.rx.recv_all(batch) == platform::RecvStatus::Value) {
    most = std::max(most, batch.size());
    for (auto& b : batch) got += b.size();
    batch.clear();
  }
  EXPECT_EQ(got, big.size());
  EXPECT_LE(most, 2u);
}

TEST(CallerRunTransfer, SilenceTimeOutsCancellationAndDropping) {
  HttpServer server;
  for (int i = 0; i < 5; ++i) server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").stall());
  platform::http::ClientOptions opts;
  opts.idle_timeout = 300ms;
  platform::http::Client client(opts);

  // Silent past the idle time while the receiver waits: a transient failure.
  {
    auto f = forward(client, post_to(server));
    EXPECT_EQ(*f.rx.recv(), "data: a\n\n");
    const auto t0 = platform::Clock::now();
    EXPECT_EQ(f.rx.recv(std::nullopt).status, platform::RecvStatus::Closed);
    EXPECT_GE(platform::Clock::now() - t0, 250ms);
    ASSERT_TRUE(f.sink->error());
    EXPECT_NE(f.sink->error()->message().find("idle time-out"), std::string::npos);
    EXPECT_TRUE(f.sink->error()->transient());
    EXPECT_TRUE(server.wait_for_client_aborts(1, 10s));
  }
  // A waiting receive gives up at its deadline or its token; the transfer goes on.
  platform::http::Client patient;
  {
    auto f = forward(patient, post_to(server));
    EXPECT_EQ(*f.rx.recv(), "data: a\n\n");
    EXPECT_EQ(f.rx.recv(platform::deadline_after(50ms)).status, platform::RecvStatus::Timeout);
    platform::CancellationToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      token.cancel();
    });
    const auto t0 = platform::Clock::now();
    EXPECT_EQ(f.rx.recv(std::nullopt, &token).status, platform::RecvStatus::Cancelled);
    EXPECT_LT(platform::Clock::now() - t0, 3s);
    canceller.join();
    EXPECT_EQ(server.client_aborts(), 1u);
  }  // the receiver dropped while the server is silent ends the transfer
  EXPECT_TRUE(server.wait_for_client_aborts(2, 10s));

  // The request's token, cancelled while nobody waits, still ends it at once.
  {
    platform::CancellationToken token;
    auto req = post_to(server);
    req.cancel = token;
    auto f = forward(patient, req);
    token.cancel();
    ASSERT_TRUE(f.sink->wait_end());
    ASSERT_TRUE(f.sink->error());
    EXPECT_TRUE(f.sink->error()->is_cancelled());
    EXPECT_TRUE(server.wait_for_client_aborts(3, 10s));
    while (f.rx.recv(platform::deadline_after(10s)).has_value()) {
    }
    EXPECT_FALSE(f.rx.recv(platform::deadline_after(0ms)).has_value());
  }
  // So does the loop's token, cancelled while the receiver waits on it.
  {
    platform::CancellationToken token;
    auto req = post_to(server);
    req.cancel = token.child_token();
    auto f = forward(patient, req);
    EXPECT_EQ(*f.rx.recv(), "data: a\n\n");
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      token.cancel();
    });
    const auto t0 = platform::Clock::now();
    EXPECT_FALSE(f.rx.recv(std::nullopt, &token).has_value());
    EXPECT_LT(platform::Clock::now() - t0, 3s);
    canceller.join();
    EXPECT_TRUE(server.wait_for_client_aborts(4, 10s));
  }
}

std::string anthropic_stream(const std::vector<std::string>& texts) {
  std::string out = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})");
  for (const auto& t : texts)
    out += ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + R"("}})");
  out += ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})");
  out += ev(R"({"type":"message_stop"})");
  return out;
}

// A provider stream read to its answer leaves its connection to the next
// call, whether the body's end came with the answer or a little after it.
TEST(CallerRunTransfer, ProviderStreamsKeepTheirConnection) {
  HttpServer server;
  server.enqueue(Reply::sse({anthropic_stream({"a", "b"})}));
  server.enqueue(Reply::sse({anthropic_stream({"c"})}, 5ms));
  server.enqueue(Reply::sse({anthropic_stream({"d"})}));
  auto c = llm::AnthropicClient("k", "m").with_base_url(server.url());
  c.http = test_transport(400ms);
  EXPECT_EQ(llm_test::stream_all(c, {llm::Message::user("x")}, std::nullopt, {}).trace,
            (std::vector<std::string>{"text:a", "text:b", "done"}));
  EXPECT_EQ(llm_test::stream_all(c, {llm::Message::user("x")}, std::nullopt, {}).trace,
            (std::vector<std::string>{"text:c", "done"}));
  EXPECT_EQ(llm_test::stream_all(c, {llm::Message::user("x")}, std::nullopt, {}).trace,
            (std::vector<std::string>{"text:d", "done"}));
  EXPECT_EQ(server.connection_count(), 1u);
}

}  // namespace
}  // namespace zuv
