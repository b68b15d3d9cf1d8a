// Lane policies by table: retry delays, token buckets, sliding windows,
// priority boosts, dead letters; and the error texts.
#include <gtest/gtest.h>

#include "lane/dead_letter.hpp"
#include "lane/error.hpp"
#include "lane/priority_boost.hpp"
#include "lane/rate_limiter.hpp"
#include "lane/retry_policy.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zuv_lane;
using zuv::platform::Clock;
using zuv::platform::SystemTime;

// Checks the lane policies as plain calculations, without a queue. Token buckets, sliding windows
// and boosts are given instants built from one clock reading plus an offset, so an hour can pass
// without sleeping; only the test with competing threads uses the real clock. Tables pair inputs
// with wanted results and sit close to the edges, where rounding, caps and exact thresholds
// decide. The dead letter and error tests then fix what is kept, its JSON form and the exact
// texts.
TEST(RetryPolicy, DelaysByTable) {
  struct Case {
    std::chrono::nanoseconds initial, max;
    double multiplier;
    std::uint32_t max_retries, attempt;
    std::chrono::nanoseconds want;
  };
  // The delay is initial times multiplier to the power (attempt - 1), cut to whole milliseconds
  // and to the cap. Attempt 3 gives 100 ms x 2^2 = 400 ms; with multiplier -1, attempt 2 gives
  // -100 ms, which becomes 0.
  const Case cases[] = {
      {100ms, 30s, 2.0, 3, 0, 0ms},           // attempt 0 never waits
      {100ms, 30s, 2.0, 0, 1, 0ms},           // no retries: no delay at all
      {100ms, 30s, 2.0, 3, 1, 100ms},
      {100ms, 30s, 2.0, 3, 2, 200ms},
      {100ms, 30s, 2.0, 3, 3, 400ms},
      {100ms, 30s, 2.0, 3, 10, 30s},          // 51,200 ms cut to the cap
      {100ms, 30s, 1.0, 3, 7, 100ms},
      {100ms, 30s, 0.0, 3, 1, 100ms},         // 0^0 is 1
      {100ms, 30s, 0.0, 3, 2, 0ms},
      {1'500'999us, 30s, 1.0, 3, 1, 1500ms},  // whole milliseconds only
      {100ms, 30s, -1.0, 3, 2, 0ms},          // negative saturates to 0
      {100ms, 24h, 1e300, 3, 3, 24h},         // overflow saturates, then the cap
  };
  for (const auto& c : cases) {
    RetryPolicy p{c.initial, c.max, c.multiplier, c.max_retries};
    EXPECT_EQ(p.delay_for_attempt(c.attempt), c.want)
        << "initial " << c.initial.count() << " multiplier " << c.multiplier << " attempt " << c.attempt;
  }
}

TEST(TokenBucket, RefillsWholeTokensAndKeepsFractions) {
  auto t0 = Clock::now();
  // The bucket starts full at the instant passed in, so two takes succeed at once and the third is
  // refused.
  TokenBucketLimiter b(2, 1s, t0);
  EXPECT_DOUBLE_EQ(b.refill_rate(), 2.0);
  EXPECT_TRUE(b.try_acquire(t0));
  EXPECT_TRUE(b.try_acquire(t0));
  EXPECT_FALSE(b.try_acquire(t0));
  EXPECT_TRUE(b.try_acquire(t0 + 500ms));  // one token per half second

  // Rate 1/s: 0.6 s adds nothing and keeps the old refill time, so 0.5 s later
  // (1.1 s in all) one token arrives.
  TokenBucketLimiter slow(1, 1s, t0);
  EXPECT_TRUE(slow.try_acquire(t0));
  // Had this refusal moved the refill time, the next call would see only 0.5 s and be refused too.
  EXPECT_FALSE(slow.try_acquire(t0 + 600ms));
  EXPECT_TRUE(slow.try_acquire(t0 + 1100ms));
  EXPECT_FALSE(slow.try_acquire(t0 + 1100ms));

  // A long idle time fills the bucket to its capacity, never more.
  TokenBucketLimiter idle(3, 1s, t0);
  EXPECT_TRUE(idle.try_acquire(t0));
  // Three tokens less two takes leave one, so the backward step neither adds nor removes any.
  EXPECT_TRUE(idle.try_acquire(t0 - 1s));  // a clock reading earlier adds nothing
  EXPECT_EQ(idle.tokens(), 1u);
  // An hour would bring 3600 tokens; the bucket stops at 3 and this take leaves 2.
  EXPECT_TRUE(idle.try_acquire(t0 + 1h));
  EXPECT_EQ(idle.tokens(), 2u);
}

TEST(TokenBucket, ConcurrentTakersNeverShareAToken) {
  // A refill brings one token every 3.6 s, so the exact count below holds as long as the threads
  // finish sooner than that.
  auto limiter = RateLimiter::token_bucket(1000, 1h);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads make 4000 attempts on 1000 tokens. A token handed out twice would push the
      // total above 1000.
      for (int i = 0; i < 500; ++i)
        if (limiter.try_acquire()) ++granted;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 1000);
  EXPECT_EQ(limiter.bucket()->tokens(), 0u);
}

TEST(SlidingWindow, CountsOnlyAcquisitionsInsideTheWindow) {
  auto w = RateLimiter::sliding_window(2, 10s);
  auto t0 = Clock::now();
  EXPECT_TRUE(w.try_acquire_at(t0));
  EXPECT_TRUE(w.try_acquire_at(t0 + 1s));
  // A refused attempt must not be recorded. If this one were, it would still fill the window at 10
  // s and the call there would fail.
  EXPECT_FALSE(w.try_acquire_at(t0 + 2s));
  EXPECT_FALSE(w.try_acquire_at(t0 + 10s - 1ns));
  EXPECT_TRUE(w.try_acquire_at(t0 + 10s));  // an instant exactly at the cut-off has left
  // The window now holds the instants at 1 s and 10 s, so it is full again.
  EXPECT_FALSE(w.try_acquire_at(t0 + 10s + 1ns));
  // Only a token bucket limiter has a bucket to show; callers must expect null for a sliding
  // window.
  EXPECT_EQ(w.bucket(), nullptr);
}

TEST(PriorityBoost, StandardStepsAndPrioritiesByTable) {
  // The standard steps lie at 75, 50, 25 and 10 percent of the deadline, which for 300 s gives the
  // four thresholds below.
  auto cfg = boost::PriorityBoostConfig::standard(300s);
  ASSERT_EQ(cfg.boosts.size(), 4u);
  EXPECT_EQ(cfg.boosts[0].threshold, 225s);
  EXPECT_EQ(cfg.boosts[1].threshold, 150s);
  EXPECT_EQ(cfg.boosts[2].threshold, 75s);
  EXPECT_EQ(cfg.boosts[3].threshold, 30s);

  PriorityBooster booster(cfg);
  const SystemTime now = zuv::platform::now_utc();
  struct Case {
    std::uint8_t base;
    std::chrono::nanoseconds left;  // time left before the deadline
    std::uint8_t want;
  };
  // The smallest threshold not below the time left decides. With 100 s left, 150 s is that step
  // and its boost of 2 turns priority 5 into 3; 250 s is above them all and changes nothing.
  const Case cases[] = {
      {5, 250s, 5}, {5, 200s, 4}, {5, 100s, 3}, {5, 60s, 2}, {5, 10s, 1},
      {5, 0s, 0},          // at the deadline: overdue
      {5, -1s, 0},         // past it
      {5, 150s, 3},        // exactly on a threshold takes that step
      {5, 150s + 500us, 3},  // cut to whole milliseconds first
      {0, 10s, 0},
      {2, 10s, 0},         // boost 4 from 2 stops at 0
  };
  for (const auto& c : cases) {
    // Turns time left into a creation time: 200 s left of 300 s means created 100 s ago.
    SystemTime created = now - 300s + c.left;
    EXPECT_EQ(booster.calculate_priority_at(c.base, created, now), c.want)
        << "base " << int(c.base) << " left " << c.left.count();
  }

  auto off = cfg;
  off.enabled = false;
  // An hour is far past the deadline and would give 0 if boosts were on.
  EXPECT_EQ(PriorityBooster(off).calculate_priority_at(5, now - 1h, now), 5);
  // A deadline beyond the time stamps' range gives no boost.
  auto huge = boost::PriorityBoostConfig::standard(std::chrono::nanoseconds::max());
  EXPECT_EQ(PriorityBooster(huge).calculate_priority_at(5, now, now), 5);
}

TEST(PriorityBoost, StepsStaySortedLargestFirstKeepingTies) {
  auto cfg = boost::PriorityBoostConfig{}
                 .with_boost(10s, 1)
                 .with_boost(30s, 2)
                 .with_boost(10s, 3)
                 .with_boost(20s, 4);
  // Equal thresholds keep the order in which they were added, so the 10 s step with boost 1 stays
  // ahead of the one with boost 3.
  std::vector<std::pair<std::int64_t, int>> got;
  for (const auto& s : cfg.boosts) got.emplace_back(s.threshold / 1s, s.boost);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, int>>{{30, 2}, {20, 4}, {10, 1}, {10, 3}}));
}

// Only the id differs between letters, so the ids alone show which ones were kept.
DeadLetter letter(int n) {
  return DeadLetter{"c" + std::to_string(n), "t", "l", "e", 1, SystemTime{}};
}

TEST(DeadLetterQueue, KeepsTheNewestWithinItsSize) {
  struct Case {
    std::size_t size;
    int pushes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {3, 5, {"c3", "c4", "c5"}},
      {3, 2, {"c1", "c2"}},
      {0, 3, {"c3"}},  // size 0 still keeps the latest
      {1, 2, {"c2"}},
  };
  for (const auto& c : cases) {
    DeadLetterQueue q(c.size);
    DeadLetterQueue clone = q;  // copies share one queue
    // Pushes go through the copy and are read back through the original, so a copy with its own
    // storage would leave the list empty.
    for (int i = 1; i <= c.pushes; ++i) clone.push(letter(i));
    std::vector<std::string> ids;
    for (const auto& l : q.list()) ids.push_back(l.command_id);
    EXPECT_EQ(ids, c.want) << "size " << c.size;
    EXPECT_EQ(q.count(), c.want.size());
  }
}

TEST(DeadLetter, WritesCompactSixKeysInOrder) {
  DeadLetter d{"id1", "bash", "skill", "Command execution error: boom", 4,
               zuv::platform::parse_rfc3339("2025-01-31T12:00:00.250Z")};
  std::string text = zuv::json::to_string(d);
  // Comparing the whole text fixes the order of the keys and the three digits of milliseconds, not
  // just the values.
  EXPECT_EQ(text,
            R"({"command_id":"id1","command_type":"bash","lane_id":"skill",)"
            R"("error":"Command execution error: boom","attempts":4,"failed_at":"2025-01-31T12:00:00.250Z"})");
  EXPECT_EQ(zuv::json::from_str<DeadLetter>(text), d);
}

TEST(LaneError, DisplayTextsAndKinds) {
  struct Case {
    LaneError error;
    LaneError::Kind kind;
    std::string text;
  };
  // Each kind adds its own prefix except Other, whose text is passed on unchanged.
  const Case cases[] = {
      {LaneError::lane_not_found("xyz"), LaneError::Kind::LaneNotFound, "Lane not found: xyz"},
      {LaneError::queue_error("q"), LaneError::Kind::QueueError, "Queue error: q"},
      {LaneError::config_error("c"), LaneError::Kind::ConfigError, "Configuration error: c"},
      {LaneError::command_error("boom"), LaneError::Kind::CommandError, "Command execution error: boom"},
      {LaneError::timeout(100ms), LaneError::Kind::Timeout, "Command timed out after 100ms"},
      {LaneError::timeout(2s), LaneError::Kind::Timeout, "Command timed out after 2s"},
      {LaneError::shutdown_in_progress(), LaneError::Kind::ShutdownInProgress,
       "Queue is shutting down, not accepting new commands"},
      {LaneError::other("disk full"), LaneError::Kind::Other, "disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.variant(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_STREQ(c.error.what(), c.text.c_str());
  }
  EXPECT_STREQ(kind_name(LaneError::Kind::ShutdownInProgress), "ShutdownInProgress");
  // The limit stays available as a duration, so callers need not parse it out of the text.
  EXPECT_EQ(LaneError::timeout(1500ms).limit(), 1500ms);
}

TEST(ShortDuration, LargestUnitWithoutTrailingZeros) {
  // Seconds are the largest unit, so 61 s is not split into minutes. Below one second the unit
  // drops until the value is at least 1; the two escaped bytes are the UTF-8 micro sign.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {30s, "30s"},      {1500ms, "1.5s"}, {100ms, "100ms"},          {1ms + 500us, "1.5ms"},
      {2us, "2\xC2\xB5s"}, {999ns, "999ns"}, {0ns, "0ns"},             {1s + 1ns, "1.000000001s"},
      {61s, "61s"},      {1001us, "1.001ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(short_duration(d), text) << d.count();
}

}  // namespace
