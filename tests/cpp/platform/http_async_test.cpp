// The awaitable HTTP forms: transfers driven by the awaiting coroutine's loop.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/await.hpp"
#include "platform/event_loop.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "support/http_send.hpp"
#include "support/http_server.hpp"
#include "support/idle_limit.hpp"
#include "support/peers.hpp"
#include "support/slow_model.hpp"
#include "support/temp_workspace.hpp"
#include "support/test_certs.hpp"
#include "support/tls_front.hpp"

namespace zuv::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

Request post(const std::string& url, std::string body = "{}") {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Every piece of a streamed body, with the time each one came after the head.
struct Pieces {
  std::vector<std::string> chunks;
  std::vector<Clock::duration> after_head;
};

Async<Pieces> read_pieces(const Client& client, Request req) {
  auto resp = co_await client.send_streaming(req);
  const auto head = Clock::now();
  Pieces out;
  while (auto c = co_await resp.next_chunk()) {
    out.chunks.push_back(std::move(*c));
    out.after_head.push_back(Clock::now() - head);
  }
  co_return out;
}

TEST(HttpAsync, PlainAnswersDecodedOnOneKeptConnectionSharedAcrossLoops) {
  HttpServer server;
  server.accept_any_body();
  server.enqueue(Reply::json(200, R"({"ok":1})"));
  server.enqueue(Reply::json(200, R"({"ok":2})"));
  server.enqueue(Reply::status(200, testing::gzip("zipped body"), {{"Content-Encoding", "gzip"}}));
  server.enqueue(Reply::status(429, "slow down", {{"Retry-After", "3"}}));
  Client client;
  auto run = [&]() -> Async<std::vector<Response>> {
    std::vector<Response> out;
    out.push_back(co_await client.send(post(server.url() + "/a", R"({"n":1})")));
    // One awaited on another loop (a pool thread's) between them: one connection serves all.
    out.push_back(co_await on_blocking_pool([&] { return testing::send_now(client, post(server.url() + "/b")); }));
    out.push_back(co_await client.send(post(server.url() + "/c")));
    out.push_back(co_await client.send(post(server.url() + "/d")));
    co_return out;
  };
  auto answers = spawn(run()).join();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, R"({"ok":1})");
  EXPECT_EQ(answers[1].body, R"({"ok":2})");
  EXPECT_EQ(answers[2].body, "zipped body");
  EXPECT_EQ(answers[3].status, 429);
  EXPECT_EQ(answers[3].header("retry-after"), "3");
  EXPECT_EQ(answers[3].body, "slow down");
  ASSERT_EQ(server.request_count(), 4u);
  EXPECT_EQ(server.request(0).body, R"({"n":1})");
  EXPECT_EQ(server.request(0).method, "POST");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(server.request(i).connection, 1u) << "request " << i;

  // Failures to send come out of the await as SendError.
  HttpServer gone;
  const std::string refused = gone.url();
  gone.stop();
  EXPECT_THROW(block_on(client.send(post(refused))), SendError);
  Request bad = post(server.url());
  bad.method = "BAD METHOD";
  EXPECT_THROW(block_on(client.send(bad)), SendError);
}

// A request on a kept connection that the server closes (or resets) without
// answering it goes out again on a fresh connection, with its whole body:
// a plain one, and one of pieces whose joined copy was let go of once sent,
// small (sent with the head) or large (after it), read whole or streamed.
TEST(HttpAsync, ARequestOnAKeptConnectionFoundDeadGoesOutAgainWhole) {
  HttpServer server;
  server.accept_any_body();
  struct Case {
    std::string name;
    std::size_t size;
    bool pieces;
    bool reset;
    std::function<Response(const Client&, const Request&)> send;
  };
  const auto awaited = [](const Client& c, const Request& r) { return block_on(c.send(r)); };
  const auto streamed = [](const Client& c, const Request& r) {
    Response out;
    out.status = 200;
    for (const auto& piece : block_on(read_pieces(c, r)).chunks) out.body += piece;
    return out;
  };
  const std::vector<Case> cases = {
      {"plain, closed", 3000, false, false, awaited},     {"pieces, closed", 3000, true, false, awaited},
      {"pieces, reset", 3000, true, true, streamed},      {"large pieces, closed", 200000, true, false, awaited},
      {"large pieces, reset", 200000, true, true, awaited},
      {"large plain, reset", 200000, false, true, streamed},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.request_count();
    server.enqueue(Reply::status(200, "first"));
    server.enqueue(c.reset ? Reply().reset() : Reply().close());
    server.enqueue(Reply::status(200, "again"));
    EXPECT_EQ(c.send(client, post(server.url() + "/first")).body, "first");

    Request req = post(server.url() + "/dies");
    const auto shared = std::make_shared<const std::string>(c.size, c.name[0]);
    const std::string expected = R"({"a":")" + *shared + R"(","b":")" + *shared + R"("})";
    if (c.pieces) {
      auto body = std::make_shared<Body>();
      body->own() = R"({"a":")";
      body->share(shared);
      body->own() += R"(","b":")";
      body->share(shared);
      body->own() += R"("})";
      req.shared_body = std::move(body);
    } else {
      req.body = expected;
    }
    try {
      EXPECT_EQ(c.send(client, req).body, "again");
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_EQ(server.request_count(), before + 3);
    const auto dead = server.request(before + 1), resent = server.request(before + 2);
    EXPECT_EQ(dead.connection, server.request(before).connection);
    EXPECT_NE(resent.connection, dead.connection);
    for (const auto& seen : {dead, resent}) {
      EXPECT_EQ(seen.target, "/dies");
      EXPECT_TRUE(seen.body == expected) << seen.body.size() << " bytes of " << expected.size();
    }
  }
}

TEST(HttpAsync, StreamedPiecesComeAsTheyArriveAndASlowReaderLosesNothing) {
  HttpServer server;
  server.accept_any_body();
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}})
                     .chunk("data: first\n\n")
                     .pause(1500ms)
                     .chunk("data: second\n\n")
                     .end_chunks());
  // Far more pieces than the transfer holds for a reader that is behind.
  std::vector<std::string> many;
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    many.push_back("piece " + std::to_string(i) + std::string(200, 'x') + "\n");
    expected += many.back();
  }
  server.enqueue(Reply::chunked(200, {}, many));
  Client client;
  auto paced = block_on(read_pieces(client, post(server.url())));
  ASSERT_EQ(paced.chunks, (std::vector<std::string>{"data: first\n\n", "data: second\n\n"}));
  EXPECT_LT(paced.after_head[0], 1000ms) << "the first piece waited for the second";
  EXPECT_GE(paced.after_head[1], 1000ms);

  auto slow = spawn([](const Client& client, Request req) -> Async<std::string> {
    auto resp = co_await client.send_streaming(req);
    std::string all;
    int n = 0;
    while (auto c = co_await resp.next_chunk()) {
      all += *c;
      if (++n % 50 == 0) co_await sleep_async(20ms);
    }
    co_return all;
  }(client, post(server.url())));
  EXPECT_EQ(slow.join(), expected);
}

TEST(HttpAsync, SilenceEndsTheBodyWithTheIdleLimitAndTheHeadWaitToo) {
  testing::ShortIdleLimit limit(300ms);
  HttpServer server;
  server.accept_any_body();
  server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").stall());
  server.enqueue(Reply().stall());
  Client client;
  const auto started = Clock::now();
  auto run = [&]() -> Async<std::string> {
    auto resp = co_await client.send_streaming(post(server.url()));
    std::string got;
    try {
      while (auto c = co_await resp.next_chunk()) got += *c;
    } catch (const BodyError& e) {
      got += std::string("|") + (e.kind() == ErrorKind::Timeout ? "timeout: " : "other: ") + e.what();
    }
    co_return got;
  };
  const std::string got = spawn(run()).join();
  EXPECT_EQ(got.substr(0, 10), "data: a\n\n|") << got;
  EXPECT_NE(got.find("timeout: "), std::string::npos) << got;
  EXPECT_NE(got.find("idle"), std::string::npos) << got;
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(server.wait_for_client_aborts(1));

  try {
    block_on(client.send(post(server.url())));
    FAIL() << "a silent peer must end the wait for the head";
  } catch (const SendError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Timeout) << e.what();
  }
}

TEST(HttpAsync, CancellationAndDroppingAbortTheTransferAtOnce) {
  HttpServer server;
  server.accept_any_body();
  server.enqueue(Reply::chunked_head(200, {}).chunk("x").stall());
  server.enqueue(Reply::chunked_head(200, {}).chunk("y").stall());
  server.enqueue(Reply::chunked_head(200, {}).chunk("z").stall());
  server.enqueue(Reply().stall());
  Client client;

  // Mid-body, from another thread.
  CancellationToken token;
  Request req = post(server.url());
  req.cancel = token;
  auto reader = spawn([](const Client& client, Request req) -> Async<std::string> {
    auto resp = co_await client.send_streaming(req);
    std::string got = *co_await resp.next_chunk();
    try {
      co_await resp.next_chunk();
    } catch (const BodyError& e) {
      got += e.kind() == ErrorKind::Cancelled ? "|cancelled" : "|other";
    }
    co_return got;
  }(client, req));
  ASSERT_TRUE(server.wait_for_requests(1));
  std::this_thread::sleep_for(100ms);
  const auto cancelled_at = Clock::now();
  token.cancel();
  EXPECT_EQ(reader.join(), "x|cancelled");
  EXPECT_LT(Clock::now() - cancelled_at, 3s);
  EXPECT_TRUE(server.wait_for_client_aborts(1));

  // Dropping the response mid-body.
  req.cancel.reset();
  auto dropped = spawn([](const Client& client, Request req) -> Async<std::string> {
    auto resp = co_await client.send_streaming(req);
    co_return *co_await resp.next_chunk();
  }(client, req));
  EXPECT_EQ(dropped.join(), "y");
  EXPECT_TRUE(server.wait_for_client_aborts(2));

  // The same in block_on, on this thread's own loop, which nothing runs
  // once block_on has given back: the transfer has ended by then.
  EXPECT_EQ(block_on([](const Client& client, Request req) -> Async<std::string> {
              auto resp = co_await client.send_streaming(req);
              co_return *co_await resp.next_chunk();
            }(client, req)),
            "z");
  EXPECT_TRUE(server.wait_for_client_aborts(3, 10s));

  // Waiting for the head.
  CancellationToken head_token;
  req.cancel = head_token;
  auto waiting = spawn(client.send(req));
  ASSERT_TRUE(server.wait_for_requests(4));
  head_token.cancel();
  try {
    waiting.join();
    FAIL() << "the cancelled request must fail";
  } catch (const SendError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  }
}

TEST(HttpAsync, TlsPeersAreVerifiedAgainstTheTrustStore) {
  testing::TempWorkspace dir("zuv-http-async-tls");
  const auto certs = testing::TestCerts::make(dir.str(), "async");
  testing::TrustEnv env;
  HttpServer server;
  server.accept_any_body();
  server.set_handler([](const testing::RecordedRequest&) { return Reply::json(200, R"({"tls":true})"); });
  testing::TlsFront front(server.port(), certs.cert_file, certs.key_file);

  // Without the CA the certificate is refused; with it the answer comes.
  EXPECT_THROW(block_on(Client().send(post(front.url()))), SendError);
  env.set_file(certs.ca_file);
  EXPECT_EQ(spawn(Client().send(post(front.url("localhost")))).join().body, R"({"tls":true})");
  EXPECT_EQ(block_on(read_pieces(Client(), post(front.url()))).chunks.size(), 1u);
}

TEST(HttpAsync, AConnectionKeptForOneClientNeverServesAClientWithOtherTlsOptions) {
  testing::TempWorkspace dir("zuv-http-async-pool");
  const auto certs = testing::TestCerts::make(dir.str(), "served");
  const auto other = testing::TestCerts::make(dir.str(), "other");
  testing::TrustEnv env;
  HttpServer server;
  server.accept_any_body();
  server.set_handler([](const testing::RecordedRequest&) { return Reply::json(200, "{}"); });
  testing::TlsFront front(server.port(), certs.cert_file, certs.key_file);
  env.set_file(certs.ca_file);
  const Client trusting;
  env.set_file(other.ca_file);
  const Client wary;
  // One loop runs all three, so one multi handle does.
  auto run = [&]() -> Async<std::string> {
    std::string got;
    got += std::to_string((co_await trusting.send(post(front.url()))).status);
    try {
      co_await wary.send(post(front.url()));
      got += "|served";
    } catch (const SendError&) {
      got += "|refused";
    }
    got += "|" + std::to_string((co_await trusting.send(post(front.url()))).status);
    co_return got;
  };
  EXPECT_EQ(spawn(run()).join(), "200|refused|200");
  EXPECT_TRUE(front.wait_for_failed_handshakes(1));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.request(1).connection, server.request(0).connection) << "the trusting client's connection was kept";
}

// The sockets an epoll descriptor of this process watches, as the kernel lists them.
std::set<int> watched_sockets(int epoll_fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_fd));
  std::set<int> out;
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("tfd:", 0) != 0) continue;
    const int fd = std::stoi(line.substr(4));
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) out.insert(fd);
  }
  return out;
}

// An answer that comes a while after the request, so that curl, which
// reads an answer that is there already while it sends the request, waits
// for it through the loop.
Reply late(std::string body, testing::HeaderPairs headers = {}) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return Reply().pause(100ms).send(testing::response_head(200, headers) + body);
}

// Between requests a kept connection's socket stays in the set of the loop
// that used it, the same one each time; once the connection goes (closed by
// the peer while idle, or by curl as it finds it dead, before anything on
// the loop saw the close), the socket leaves the set, and the next
// connection, whose socket may well get the old one's number, is watched.
TEST(HttpAsync, AKeptConnectionStaysInItsLoopsSetBetweenRequestsAndLeavesItWhenItCloses) {
  HttpServer server;
  server.accept_any_body();
  struct Case {
    std::string name;
    bool wait_for_the_close;  // until the loop notices it, else the next request goes at once
  };
  const std::vector<Case> cases = {{"noticed while idle", true}, {"found by the next request", false}};
  ClientOptions options;
  options.timeout = 20s;  // a socket left unwatched fails the request rather than the run
  const Client client(options);
  auto run = [&](const Case& c) -> Async<std::string> {
    const int epoll = EventLoop::current()->descriptor();
    const std::size_t first = server.request_count();
    server.enqueue(late("1"));
    server.enqueue(late("2"));
    server.enqueue(late("3").close());  // answered, then closed without a word
    server.enqueue(late("4"));
    std::string got;
    std::set<int> kept;
    for (int i = 0; i < 3; ++i) {
      got += (co_await client.send(post(server.url()))).body;
      const auto now = watched_sockets(epoll);
      if (now.size() != 1) co_return got + "|watched " + std::to_string(now.size()) + " after " + std::to_string(i);
      if (i > 0 && now != kept) co_return got + "|another socket after " + std::to_string(i);
      kept = now;
    }
    if (c.wait_for_the_close) {
      const auto until = Clock::now() + 20s;
      while (!watched_sockets(epoll).empty()) {
        if (Clock::now() > until) co_return got + "|the closed connection stayed watched";
        co_await sleep_async(5ms);
      }
    }
    got += (co_await client.send(post(server.url()))).body;
    const auto now = watched_sockets(epoll);
    if (now.size() != 1) co_return got + "|watched " + std::to_string(now.size()) + " at the end";
    if (server.request(first + 3).connection == server.request(first + 2).connection) co_return got + "|no new connection";
    for (std::size_t i = 1; i < 3; ++i)
      if (server.request(first + i).connection != server.request(first).connection) co_return got + "|connected anew";
    co_return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spawn(run(c)).join(), "1234");
  }
}

// A kept socket is in one loop's set at most: the last loop whose transfer
// used it. A loop that goes, and a client that goes (its connections closed
// on a thread that runs no loop), leave no socket watched; a socket made
// afterwards under a number a closed one had is watched all the same.
TEST(HttpAsync, AKeptSocketIsWatchedByTheLoopThatUsedItLastAndByNoneOnceItGoes) {
  HttpServer server;
  server.accept_any_body();
  server.set_handler([](const testing::RecordedRequest&) { return late("{}"); });
  ClientOptions options;
  options.timeout = 20s;
  options.default_headers = {{"X-Sockets", "test"}};  // no other test's client shares its connections
  auto client = std::make_optional<Client>(options);
  auto send = [&](const Client& c) {
    return block_on([](const Client& c, Request r) -> Async<std::pair<int, std::set<int>>> {
      const int status = (co_await c.send(r)).status;
      co_return std::pair{status, watched_sockets(EventLoop::current()->descriptor())};
    }(c, post(server.url())));
  };
  auto this_loop = [] {
    return block_on([]() -> Async<int> { co_return EventLoop::current()->descriptor(); }());
  };
  const int here = this_loop();
  const auto [first_status, first] = send(*client);
  EXPECT_EQ(first_status, 200);
  ASSERT_EQ(first.size(), 1u);

  // Another thread's loop takes the connection: it watches the socket, this loop does not.
  std::set<int> there, here_meanwhile;
  std::thread([&] {
    there = send(*client).second;
    here_meanwhile = watched_sockets(here);
  }).join();  // the thread's loop goes with it
  EXPECT_EQ(there, first);
  EXPECT_TRUE(here_meanwhile.empty());

  // Back here, on the same connection.
  EXPECT_EQ(send(*client).second, first);
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.request(2).connection, server.request(0).connection);

  // The client goes, off any loop: its connection is closed and leaves the set.
  client.reset();
  EXPECT_TRUE(watched_sockets(here).empty());
  const Client next(options);
  const auto [next_status, next_sockets] = send(next);
  EXPECT_EQ(next_status, 200);
  EXPECT_EQ(next_sockets.size(), 1u);
  EXPECT_NE(server.request(3).connection, server.request(0).connection);
}

// Descriptors open in this process.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(HttpAsync, ClientsBuiltAlikeShareKeptConnectionsAndOthersDoNot) {
  HttpServer server;
  server.accept_any_body();
  server.set_handler([](const testing::RecordedRequest&) { return Reply::json(200, "{}"); });
  const Client first;
  const Client second;  // built alike: the same connections serve it
  ClientOptions redirecting;
  redirecting.max_redirects = 2;
  const Client other(redirecting);
  auto run = [&]() -> Async<void> {
    co_await first.send(post(server.url()));
    co_await second.send(post(server.url()));
    co_await other.send(post(server.url()));
    co_await first.send(post(server.url()));
  };
  spawn(run()).join();
  ASSERT_EQ(server.request_count(), 4u);
  EXPECT_EQ(server.request(1).connection, server.request(0).connection) << "a client built alike connected anew";
  EXPECT_NE(server.request(2).connection, server.request(0).connection) << "a client with other options took a kept connection";
  EXPECT_EQ(server.request(3).connection, server.request(0).connection);
}

// Threads of this process.
TEST(HttpAsync, TwoThousandAwaitedRequestsWaitOnTheWorkersAlone) {
  ZUV_REQUIRE_PEER(std::system("node --version >/dev/null 2>&1") == 0 ? std::nullopt
                                                                        : std::optional<std::string>("node is not installed"));
  constexpr int kRequests = 2000;
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  if (fds.rlim_cur < 3 * kRequests) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 4 * kRequests);
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  ASSERT_GE(fds.rlim_cur, static_cast<rlim_t>(kRequests + 200)) << "too few descriptors allowed";

  const testing::SlowModelServer server;
  const std::string url = server.url();

  auto& rt = Runtime::get();
  const std::size_t before = testing::process_threads();
  const std::size_t fds_before = open_descriptors();
  Client client;
  auto one = [](const Client& client, std::string url) -> Async<bool> {
    auto resp = co_await client.send_streaming(post(url + "/v1/chat/completions"));
    const std::string body = co_await resp.read_all();
    co_return resp.status() == 200 && body.find("[DONE]") != std::string::npos;
  };
  std::vector<Task<bool>> all;
  for (int i = 0; i < kRequests; ++i) all.push_back(spawn(one(client, url)));
  // While they wait on the server, count the threads.
  std::size_t peak = 0, peak_fds = 0;
  const auto until = Clock::now() + 1000ms;
  while (Clock::now() < until) {
    peak = std::max(peak, testing::process_threads());
    peak_fds = std::max(peak_fds, open_descriptors());
    std::this_thread::sleep_for(20ms);
  }
  int ok = 0;
  for (auto& t : all) ok += t.join();
  EXPECT_EQ(ok, kRequests);
  EXPECT_LE(peak, std::max(before, rt.core_threads() + 2) + 4)
      << "threads before: " << before << ", workers: " << rt.core_threads();
  // A waiting request holds its socket; each worker's loop its epoll and
  // wake-up descriptors, and one multi handle (its wake-up pair).
  EXPECT_LE(peak_fds, fds_before + kRequests + 4 * rt.core_threads() + 32) << "descriptors before: " << fds_before;
}

TEST(HttpAsync, ABurstOfAwaitedRequestsLeavesAFewConnectionsKeptPerLoop) {
  ZUV_REQUIRE_PEER(std::system("node --version >/dev/null 2>&1") == 0 ? std::nullopt
                                                                        : std::optional<std::string>("node is not installed"));
  constexpr int kRequests = 300;
  const testing::SlowModelServer server(50, kRequests);
  const std::string url = server.url() + "/v1/chat/completions";
  auto& rt = Runtime::get();
  // The workers' own loops are counted before: run one coroutine on each.
  {
    std::vector<Task<void>> warm;
    for (std::size_t i = 0; i < rt.core_threads(); ++i) warm.push_back(spawn([]() -> Async<void> { co_return; }()));
    for (auto& t : warm) t.join();
  }
  const std::size_t before = open_descriptors();
  // A client each, built alike, as every session builds its model client;
  // they stay, so that what their connection cache keeps stays too.
  const std::vector<Client> clients(kRequests);
  auto one = [](const Client& client, std::string url) -> Async<bool> {
    auto resp = co_await client.send_streaming(post(url));
    const std::string body = co_await resp.read_all();
    co_return resp.status() == 200 && body.find("[DONE]") != std::string::npos;
  };
  std::vector<Task<bool>> all;
  for (const auto& client : clients) all.push_back(spawn(one(client, url)));
  int ok = 0;
  for (auto& t : all) ok += t.join();
  EXPECT_EQ(ok, kRequests);
  // Each worker's loop: its multi handle's wake-up pair and the few
  // connections its cache keeps (a few more when its last transfers end
  // together), not one per request that ran at once.
  EXPECT_LE(open_descriptors(), before + rt.core_threads() * 10 + 4) << "descriptors before: " << before;
}

}  // namespace
}  // namespace zuv::platform::http
