// Live sessions hold no pooled thread between prompts: the cron ticker of a
// session that took a prompt is a registration on the process-wide timer.
// Before that, each one parked a pooled thread for the life of its session,
// and past the pool's cap every new job (including a prompt on a session that
// had worked) waited forever.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/timer.hpp"
#include "session/scheduler.hpp"
#include "session_fixture.hpp"
#include "support/llm/scripted_llm.hpp"
#include "support/slow_model.hpp"

namespace zuv::session::test {
namespace {

using namespace std::chrono_literals;
using testing::process_threads;

TEST_F(SessionTest, TwoThousandLiveSessionsEachAnswerASecondPrompt) {
  constexpr std::size_t kSessions = 2000;
  // Threads beside the pool's resident core: this thread, the timer, the
  // loopback server, and pooled extras still retiring from earlier tests.
  constexpr std::size_t kSlack = 16;
  const std::size_t timers_before = platform::Timer::get().pending();

  auto llm = std::make_shared<zuv::testing::ScriptedLlmClient>();
  llm->set_default(zuv::testing::ScriptedAnswer::text("hello"));
  auto a = platform::block_on(agent_api::Agent::create(hcl(false)));
  std::vector<std::shared_ptr<AgentSession>> live;
  live.reserve(kSessions);

  std::atomic<std::size_t> first_ok = 0, second_ok = 0;
  std::size_t kept = 0;
  // On a thread of its own, so that a starved pool fails the test in bounded
  // time instead of stalling the whole binary: a minute without one more
  // answer is a stall, however long all of them take on a busy machine.
  auto run = std::async(std::launch::async, [&] {
    platform::block_on([&] {
      for (std::size_t i = 0; i < kSessions; ++i) {
        auto options = permissive();
        options.session_id = fmt::format("many-{}", i);
        auto s = a->build_session(ws.str(), llm, options);
        if (platform::block_on(s->send("hi")).text == "hello") ++first_ok;
        live.push_back(std::move(s));
      }
      for (const auto& s : live) {
        if (platform::block_on(s->send("again")).text == "hello") ++second_ok;
        if (s->history().size() == 4 && s->cron_scheduler().started()) ++kept;
      }
      // A prompt over real HTTP on the same agent is served too.
      server.enqueue(Reply::sse({text_stream("over http")}));
      auto http = platform::block_on(a->session(ws.str(), permissive()));
      EXPECT_EQ(platform::block_on(http->send("hi")).text, "over http");
    });
  });
  std::size_t answered = 0;
  auto last_answer = platform::Clock::now();
  while (run.wait_for(1s) != std::future_status::ready) {
    if (const std::size_t now = first_ok + second_ok; now != answered) {
      answered = now;
      last_answer = platform::Clock::now();
    } else if (platform::Clock::now() - last_answer > 60s) {
      std::fprintf(stderr, "sessions stopped answering after %zu first and %zu second prompts\n", first_ok.load(),
                   second_ok.load());
      std::_Exit(1);
    }
  }
  run.get();
  EXPECT_EQ(first_ok.load(), kSessions);
  EXPECT_EQ(second_ok.load(), kSessions);
  EXPECT_EQ(kept, kSessions) << "each session keeps its own exchange and ticker";
  EXPECT_GE(platform::Timer::get().pending(), timers_before + kSessions) << "every ticker is on the timer";

  const std::size_t bound = platform::Runtime::get().core_threads() + kSlack;
  auto until = platform::Clock::now() + 15s;  // pooled extras retire after a few idle seconds
  while (process_threads() > bound && platform::Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_LE(process_threads(), bound) << "core threads: " << platform::Runtime::get().core_threads();

  // Dropped sessions take their tickers off the timer.
  std::vector<std::weak_ptr<scheduler::CronScheduler>> schedulers;
  for (const auto& s : live) schedulers.push_back(s->cron_scheduler().weak_from_this());
  live.clear();
  until = platform::Clock::now() + 15s;
  while (platform::Timer::get().pending() > timers_before && platform::Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(platform::Timer::get().pending(), timers_before);
  std::size_t alive = 0;
  for (const auto& w : schedulers) alive += !w.expired();
  EXPECT_EQ(alive, 0u);
}

}  // namespace
}  // namespace zuv::session::test
