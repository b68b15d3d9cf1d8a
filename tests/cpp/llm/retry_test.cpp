// The retry loop: backoff, jitter, Retry-After, log lines and the final error.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "llm/internal/retry.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using retry::AttemptOutcome;
using retry::RetryConfig;

// Records the waits instead of sleeping; the jitter seed is fixed.
struct FakeEnv {
  std::vector<std::chrono::nanoseconds> sleeps;
  std::uint64_t seed = 0;
  retry::RetryEnv env() {
    return {[this](std::chrono::nanoseconds d, const platform::CancellationToken* c) -> platform::Async<bool> {
              sleeps.push_back(d);
              co_return !(c && c->is_cancelled());
            },
            [this] { return seed; }};
  }
};

// An attempt operation that plays a list of outcomes.
struct Script {
  std::vector<AttemptOutcome<std::string>> outcomes;
  std::size_t calls = 0;
  AttemptOutcome<std::string> operator()() { return outcomes.at(calls++); }
};

platform::Async<AttemptOutcome<std::string>> play(Script& s) { co_return s(); }

// The loop over the script, awaited on this thread.
std::string run(const RetryConfig& p, Script& s, const platform::CancellationToken* token,
                const retry::RetryEnv& env = retry::RetryEnv::system()) {
  return platform::block_on(retry::with_retry(p, [&s] { return play(s); }, token, env));
}

TEST(Retry, Defaults) {
  RetryConfig c;
  EXPECT_EQ(c.max_retries, 3u);
  EXPECT_EQ(c.initial_delay_ms, 1000u);
  EXPECT_EQ(c.max_delay_ms, 30000u);
  EXPECT_EQ(c.retryable_status_codes, (std::vector<std::uint16_t>{429, 500, 502, 503, 529}));
  EXPECT_TRUE(c.is_retryable_status(529));
  EXPECT_FALSE(c.is_retryable_status(504));
  EXPECT_FALSE(c.is_retryable_status(400));
}

TEST(Retry, ParseRetryAfter) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::chrono::nanoseconds>>> cases = {
      {std::nullopt, std::nullopt},
      {"1.5", 1500ms},
      {" 2 ", 2s},
      {"300", 300s},
      {"1e2", 100s},
      {"+3", 3s},
      {"0.001", 1ms},
      {"301", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"2s", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RetryConfig::parse_retry_after(in), out) << in.value_or("<none>");
}

TEST(Retry, BackoffDoublesCapsAndJittersByAQuarter) {
  RetryConfig one;
  one.initial_delay_ms = 1;
  // Below 4 ms there is no jitter.
  EXPECT_EQ(retry::backoff_delay(one, 0, 123456789), 1ms);
  EXPECT_EQ(retry::backoff_delay(one, 1, 987654321), 2ms);
  // 4 ms: q = 1, so 3, 4 or 5 depending on the seed.
  std::set<long> third;
  for (std::uint64_t seed = 0; seed < 50; ++seed) third.insert(retry::backoff_delay(one, 2, seed).count());
  EXPECT_EQ(third, (std::set<long>{3, 4, 5}));
  // The seed is the clock's nanoseconds XOR attempt * constant.
  RetryConfig d;
  std::uint64_t seed = 777;
  std::uint64_t mixed = seed ^ (2ULL * 0x517cc1b727220a95ULL);
  EXPECT_EQ(retry::backoff_delay(d, 2, seed).count(), static_cast<long>(4000 - 1000 + mixed % 2001));
  for (std::uint64_t s : {0ULL, 1ULL, 999999999ULL}) {
    for (std::uint32_t a = 0; a < 12; ++a) {
      auto ms = retry::backoff_delay(d, a, s).count();
      long capped = std::min<long>(1000L << std::min<std::uint32_t>(a, 10), 30000);
      EXPECT_GE(ms, capped - capped / 4);
      EXPECT_LE(ms, capped + capped / 4);
    }
  }
  // At most 10 doublings; the product saturates instead of wrapping.
  RetryConfig big;
  big.initial_delay_ms = 1;
  big.max_delay_ms = std::numeric_limits<std::uint64_t>::max();
  auto at30 = retry::backoff_delay(big, 30, 0).count();
  EXPECT_GE(at30, 768);
  EXPECT_LE(at30, 1280);
  big.initial_delay_ms = std::numeric_limits<std::uint64_t>::max() / 2;
  big.max_delay_ms = 30000;
  auto sat = retry::backoff_delay(big, 5, 0).count();
  EXPECT_GE(sat, 22500);
  EXPECT_LE(sat, 37500);
  RetryConfig zero;
  zero.initial_delay_ms = 0;
  EXPECT_EQ(retry::backoff_delay(zero, 3, 42), 0ms);
}

TEST(Retry, FormatDuration) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {1250ms, "1.25s"}, {2s, "2s"}, {750ms, "750ms"}, {1500ns, "1.5\xC2\xB5s"}, {0ns, "0ns"},
      {1ms, "1ms"},      {999ns, "999ns"}, {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(retry::format_duration(d), text);
}

TEST(Retry, NoRetriesGivesTheFinalErrorAtOnce) {
  RetryConfig p;
  p.max_retries = 0;
  FakeEnv fake;
  testing::LogCapture logs(Level::Info);
  Script s{{AttemptOutcome<std::string>::retryable(429, "slow down", 5s)}};
  try {
    run(p, s, nullptr, fake.env());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "LLM API request failed after 1 attempts. Last status: 429 Too Many Requests Body: slow down");
  }
  EXPECT_EQ(s.calls, 1u);
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_EQ(logs.size(), 0u);
}

TEST(Retry, RetriesLogEachWaitAndTheSuccess) {
  RetryConfig p;
  p.initial_delay_ms = 1;
  FakeEnv fake;
  testing::LogCapture logs(Level::Info);
  Script s{{AttemptOutcome<std::string>::retryable(503, "a"), AttemptOutcome<std::string>::retryable(529, "b"),
            AttemptOutcome<std::string>::success("done")}};
  EXPECT_EQ(run(p, s, nullptr, fake.env()), "done");
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::nanoseconds>{1ms, 2ms}));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "LLM API request failed with 503 Service Unavailable (attempt 1/4), retrying in 1ms",
                                 "LLM API request failed with 529 <unknown status code> (attempt 2/4), retrying in 2ms",
                                 "LLM API request succeeded after 2 retries",
                             }));
  EXPECT_EQ(logs.at(Level::Warn).size(), 2u);
  EXPECT_EQ(logs.at(Level::Info).size(), 1u);

  logs.clear();
  Script first{{AttemptOutcome<std::string>::success("x")}};
  EXPECT_EQ(run(p, first, nullptr, fake.env()), "x");
  EXPECT_EQ(logs.size(), 0u);
}

TEST(Retry, RetryAfterIsUsedExactlyAndTheLastBodyIsQuoted) {
  RetryConfig p;
  p.max_retries = 2;
  FakeEnv fake;
  testing::LogCapture logs(Level::Warn);
  Script s{{AttemptOutcome<std::string>::retryable(503, "first", 1500ms),
            AttemptOutcome<std::string>::retryable(429, "second", 300s),
            AttemptOutcome<std::string>::retryable(502, "third")}};
  try {
    run(p, s, nullptr, fake.env());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "LLM API request failed after 3 attempts. Last status: 502 Bad Gateway Body: third");
  }
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::nanoseconds>{1500ms, 300s}));
  EXPECT_TRUE(logs.contains("(attempt 1/3), retrying in 1.5s"));
  EXPECT_TRUE(logs.contains("(attempt 2/3), retrying in 300s"));
}

TEST(Retry, FatalOutcomeEndsTheLoopUnchanged) {
  RetryConfig p;
  FakeEnv fake;
  Script s{{AttemptOutcome<std::string>::retryable(500, "x"),
            AttemptOutcome<std::string>::fatal(Error("outer", Error("inner")))}};
  try {
    run(p, s, nullptr, fake.env());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.long_form(), "outer: inner");
  }
  EXPECT_EQ(s.calls, 2u);
  EXPECT_EQ(fake.sleeps.size(), 1u);
}

TEST(Retry, CancellingTheTokenEndsTheWait) {
  RetryConfig p;
  p.initial_delay_ms = 60000;
  platform::CancellationToken token;
  Script s{{AttemptOutcome<std::string>::retryable(503, "a"), AttemptOutcome<std::string>::success("late")}};
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto started = platform::Clock::now();
  try {
    run(p, s, &token);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "request cancelled");
  }
  EXPECT_LT(platform::Clock::now() - started, 10s);
  canceller.join();
  EXPECT_EQ(s.calls, 1u);
}


platform::Async<std::string> awaited(const RetryConfig& p, Script& s, const platform::CancellationToken* token) {
  co_return co_await retry::with_retry(p, [&s] { return play(s); }, token);
}

// The loop counts, logs and fails alike on a worker, and waits on the
// worker (where a blocking sleep would abort) for the time asked.
TEST(Retry, TheAwaitedLoopWaitsWithoutBlockingAndEndsAtTheToken) {
  RetryConfig p;
  p.initial_delay_ms = 1;
  testing::LogCapture logs(Level::Info);
  Script s{{AttemptOutcome<std::string>::retryable(503, "a", 50ms), AttemptOutcome<std::string>::retryable(529, "b"),
            AttemptOutcome<std::string>::success("done")}};
  const auto started = platform::Clock::now();
  EXPECT_EQ(platform::spawn(awaited(p, s, nullptr)).join(), "done");
  EXPECT_GE(platform::Clock::now() - started, 50ms);
  EXPECT_EQ(s.calls, 3u);
  EXPECT_TRUE(logs.contains("LLM API request failed with 503 Service Unavailable (attempt 1/4), retrying in 50ms"));
  EXPECT_TRUE(logs.contains("LLM API request succeeded after 2 retries"));

  p.max_retries = 1;
  Script refused{{AttemptOutcome<std::string>::retryable(503, "a"), AttemptOutcome<std::string>::retryable(502, "b")}};
  try {
    platform::spawn(awaited(p, refused, nullptr)).join();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "LLM API request failed after 2 attempts. Last status: 502 Bad Gateway Body: b");
  }

  p.initial_delay_ms = 60000;
  platform::CancellationToken token;
  Script waiting{{AttemptOutcome<std::string>::retryable(503, "a"), AttemptOutcome<std::string>::success("late")}};
  auto call = platform::spawn(awaited(p, waiting, &token));
  std::this_thread::sleep_for(50ms);
  token.cancel();
  try {
    call.join();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "request cancelled");
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  }
  EXPECT_EQ(waiting.calls, 1u);
}

}  // namespace
}  // namespace zuv
