// A process forked after the runtime, the timer and HTTP have run: each child
// runs them afresh, on connections of its own, and the parent goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/await.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "support/http_server.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

constexpr auto kChildLimit = 120s;  // a safety net against a hang only

http::Request post(const std::string& url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Async<int> status_of(const http::Client& client, http::Request req) {
  auto r = co_await client.send(req);
  co_return r.status;
}

// Everything a process does with the runtime, each form once; 0 when all
// went, else the number of the step that failed.
int use_everything(const http::Client& client, const std::string& url, const std::string& who) {
  try {
    if (!block_on(sleep_async(1ms))) return 1;
    auto awaited = spawn(status_of(client, post(url, "\"" + who + " awaited\"")));
    if (awaited.join_until(deadline_after(kChildLimit)) != 200) return 2;
    if (block_on(client.send(post(url, "\"" + who + " on its loop\""))).status != 200) return 3;
    auto pooled = spawn([&] { return block_on(client.send(post(url, "\"" + who + " pooled\""))).status; });
    if (pooled.join_until(deadline_after(kChildLimit)) != 200) return 4;
    auto [tx, rx] = channel<int>(1);
    auto timer = Timer::get().after(1ms, [tx] { tx.send(7); });
    if (rx.recv(deadline_after(kChildLimit)).value != 7) return 5;
    return 0;
  } catch (...) {
    return 6;
  }
}

// Forks `n` children that run `body` and exit with its result; their exit
// codes (a negative one: the signal that ended the child), or a failure for
// a child still running at the limit.
std::vector<int> run_children(int n, const std::function<int()>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    pids.push_back(pid);
  }
  std::vector<int> codes;
  const auto until = Clock::now() + kChildLimit;
  for (pid_t pid : pids) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (got == 0) {
      ADD_FAILURE() << "child " << pid << " still running after the limit (hung)";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  }
  return codes;
}

// TSan ends a child forked from a threaded process once it starts a thread.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_FORK() GTEST_SKIP() << "TSan runs no threads in a child forked from a threaded process"
#else
#define SKIP_WITHOUT_FORK() (void)0
#endif

// The connections the requests whose body starts with `who` came on.
std::vector<std::size_t> connections_of(const HttpServer& server, const std::string& who) {
  std::vector<std::size_t> out;
  for (const auto& r : server.requests())
    if (r.body.rfind("\"" + who, 0) == 0) out.push_back(r.connection);
  return out;
}

TEST(Fork, ChildrenRunEverythingAfreshOnConnectionsOfTheirOwnAndTheParentGoesOn) {
  SKIP_WITHOUT_FORK();
  HttpServer server;
  server.accept_any_body();
  server.set_handler([](const testing::RecordedRequest&) { return Reply::json(200, "{}"); });
  http::Client client;
  ASSERT_EQ(use_everything(client, server.url(), "parent"), 0);
  const std::size_t parents = connections_of(server, "parent").size();

  EXPECT_EQ(run_children(4,
                         [&] {
                           const int first = use_everything(client, server.url(), "child");
                           return first ? first : use_everything(client, server.url(), "child");
                         }),
            std::vector<int>(4, 0));
  // No child took a connection the parent keeps.
  const auto before = connections_of(server, "parent");
  for (std::size_t c : connections_of(server, "child"))
    EXPECT_EQ(std::count(before.begin(), before.end(), c), 0) << "connection " << c;
  EXPECT_EQ(connections_of(server, "child").size(), 4u * 2 * 3);

  EXPECT_EQ(use_everything(client, server.url(), "parent"), 0);
  // The parent's kept connections still serve it.
  const auto after = connections_of(server, "parent");
  for (std::size_t i = parents; i < after.size(); ++i)
    EXPECT_NE(std::count(before.begin(), before.end(), after[i]), 0) << "request " << i;
}

TEST(Fork, AForkWhileAnotherThreadWaitsOnATransferLeavesBothWorking) {
  SKIP_WITHOUT_FORK();
  HttpServer server;
  server.accept_any_body();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.set_handler([released](const testing::RecordedRequest& r) {
    if (r.path() == "/slow") released.wait();
    return Reply::json(200, "{}");
  });
  http::Client client;
  auto slow = spawn(client.send(post(server.url() + "/slow", "\"slow\"")));
  ASSERT_TRUE(server.wait_for_requests(1));

  EXPECT_EQ(run_children(1, [&] { return use_everything(client, server.url(), "child"); }), std::vector<int>{0});
  release.set_value();
  auto answer = slow.join_until(deadline_after(kChildLimit));
  ASSERT_TRUE(answer.has_value()) << "the transfer in flight at the fork did not finish";
  EXPECT_EQ(answer->status, 200);
}

// What the objects a child inherited registered with the timer goes on there
// (a lane queue's scheduler tick, a cron ticker), and cancels as ever.
TEST(Fork, TimerRegistrationsMadeBeforeTheForkRunInTheChildToo) {
  SKIP_WITHOUT_FORK();
  std::atomic<int> ticks{0};
  std::atomic<bool> fired{false};
  auto ticker = Timer::get().every(2ms, [&] {
    ++ticks;
    return true;
  });
  auto once = Timer::get().after(300ms, [&] { fired = true; });
  auto wait_for = [](const std::function<bool()>& done) {
    const auto until = Clock::now() + kChildLimit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return ticks.load() > 0; }));

  EXPECT_EQ(run_children(2,
                         [&] {
                           // The child's first use of the runtime starts its timer.
                           if (!block_on(sleep_async(1ms))) return 1;
                           const int seen = ticks.load();
                           if (!wait_for([&] { return ticks.load() >= seen + 3; })) return 2;
                           if (!wait_for([&] { return fired.load(); })) return 3;
                           if (!ticker.active()) return 4;
                           ticker.cancel();
                           if (ticker.active()) return 5;
                           return Timer::get().pending() == 0 ? 0 : 6;
                         }),
            std::vector<int>(2, 0));
  // The parent's go on.
  const int seen = ticks.load();
  EXPECT_TRUE(wait_for([&] { return ticks.load() >= seen + 3; }));
  EXPECT_TRUE(ticker.active());
}

}  // namespace
}  // namespace zuv::platform
