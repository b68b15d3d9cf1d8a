// The cron scheduler: interval texts, loop arguments, durations, jitter,
// the task limit, passes at chosen times, coalesced fires and the ticker.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <thread>

#include "platform/error.hpp"
#include "session/scheduler.hpp"

namespace zuv::scheduler {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// An interval is decimal digits, after at most one plus sign, followed by a lowercase s, m, h or
// d. Leading zeros do not mean octal: "010m" is 10 * 60 = 600. The limit of 9223372036 is the
// number of whole seconds that fit in a signed 64-bit count of nanoseconds, so 106751d =
// 9223286400 still passes.
TEST(Interval, Texts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {"5m", 300},       {"2h", 7200},      {"1d", 86400},         {"+3s", 3},          {"0s", 0},
      {"45s", 45},       {"010m", 600},     {"5", std::nullopt},   {"m", std::nullopt}, {"5M", std::nullopt},
      {"-5m", std::nullopt}, {"5 m", std::nullopt}, {"1.5h", std::nullopt}, {"+s", std::nullopt},
      {"++5s", std::nullopt}, {"", std::nullopt}, {"5w", std::nullopt}, {"5\xC3\xA9", std::nullopt},
      {"\xC3\xA9", std::nullopt}, {"18446744073709551616s", std::nullopt},
      // representable as a number of seconds but not on the clock
      {"18446744073709551615s", std::nullopt}, {"9223372036s", 9223372036}, {"9223372037s", std::nullopt},
      {"106751992d", std::nullopt}, {"106751d", 106751LL * 86400},
  };
  for (const auto& c : cases) {
    auto got = parse_interval(c.text);
    if (c.secs) {
      // Fatal, because the next line reads through got and must not do so when it is empty.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.secs) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// A leading interval word is taken when a prompt follows it. Otherwise the last "every" phrase
// with a valid interval counts and the words after it are dropped. With neither, the interval is
// 600 seconds and the text stays the prompt. So "every soon" falls back to the earlier "every 5m",
// and the prompt ends before that phrase.
TEST(LoopArgs, Forms) {
  struct Case {
    const char* text;
    std::int64_t secs;
    const char* prompt;
  } cases[] = {
      {"5m check the deployment status", 300, "check the deployment status"},
      {"  2h   watch it  ", 7200, "watch it"},
      {"monitor memory usage every 2h", 7200, "monitor memory usage"},
      {"check the build", 600, "check the build"},
      {"5m", 600, "5m"},
      {"remind me every day", 600, "remind me every day"},
      {"a every 5m then every 1h", 3600, "a every 5m then"},
      {"a every 5m then every soon", 300, "a"},
      {"ping every 10s and more words", 10, "ping"},
      {"ping Every 10s", 600, "ping Every 10s"},
      {"5m\tsay hi", 300, "say hi"},
  };
  for (const auto& c : cases) {
    auto [interval, prompt] = parse_loop_args(c.text);
    EXPECT_EQ(interval.count(), c.secs) << c.text;
    EXPECT_EQ(prompt, c.prompt) << c.text;
  }
}

// Seconds appear only while the total is below a minute; above that they are dropped without
// rounding, and units that are zero are left out. 93784 = 86400 + 2 * 3600 + 3 * 60 + 4 gives "1d
// 2h 3m".
TEST(Duration, Forms) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  } cases[] = {{0, "now"},       {45, "45s"},     {60, "1m"},       {90, "1m"},          {3600, "1h"},
               {3660, "1h 1m"},  {3601, "1h"},    {86400, "1d"},    {93784, "1d 2h 3m"}, {86460, "1d 1m"},
               {172800, "2d"},   {59, "59s"},     {600, "10m"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.secs), c.text) << c.secs;
}

TEST(Jitter, SipHashAndValues) {
  // SipHash-2-4 reference vectors (key 00..0f), which share the rounds
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string fifteen;
  // The bytes 00 to 0e make one full 8-byte word and a tail of seven, which shares the last word
  // with the length byte.
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24("", k0, k1), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(fifteen, k0, k1), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 with zero keys, as a string hash of that kind computes it
  EXPECT_EQ(siphash13("abc\xFF"), 17224545590736200989ULL);
  // With the FF byte this is 17 bytes, two full words and one byte over, while the four bytes
  // above do not fill even one word.
  EXPECT_EQ(siphash13("0123456789abcdef\xFF"), 4385730782170763467ULL);

  // The id picks a fraction that is multiplied by the interval and cut to whole seconds:
  // "1a2b3c4d" gives 333 for 10000 and 666 for 20000. For 100000 that would be about 3330, which
  // the cap turns into 900. Zero and negative intervals get no jitter.
  struct Case {
    const char* id;
    std::int64_t interval;
    std::uint64_t jitter;
  } cases[] = {
      {"deadbeef", 600, 50},    // 848 / 10000 * 600 = 50.88
      {"deadbeef", 10, 0},      {"1a2b3c4d", 10000, 333}, {"1a2b3c4d", 20000, 666},
      {"1a2b3c4d", 100000, 900}, {"1a2b3c4d", 0, 0},     {"1a2b3c4d", -5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_jitter(c.id, seconds(c.interval)), c.jitter) << c.id << " " << c.interval;

  // The fraction stays below a tenth for these ids as well: under one second of 10s, hence 0, at
  // most 59 of 600s, and no more than the cap of 900 for a huge interval.
  for (int i = 0; i < 200; ++i) {
    // The multiplication is unsigned, so wrapping is well defined, and as the factor is odd, no
    // two values of i give the same id.
    std::string id = fmt::format("{:08x}", i * 2654435761u);
    EXPECT_EQ(compute_jitter(id, 10s), 0u);
    EXPECT_LE(compute_jitter(id, 600s), 59u);
    EXPECT_LE(compute_jitter(id, seconds(1'000'000'000)), 900u);
  }
}

TEST(Scheduler, CreateListCancel) {
  auto [s, rx] = CronScheduler::create();
  const std::string id = s->create_task("check", 60s, true);
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto list = s->list_tasks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_EQ(list[0].prompt, "check");
  EXPECT_EQ(list[0].interval_secs, 60u);
  EXPECT_TRUE(list[0].recurring);
  EXPECT_EQ(list[0].fire_count, 0u);
  // A 60s interval gets 0 to 5 seconds of jitter, which gives the upper bound of 65; the lower
  // bound of 59 leaves room for the time passed since the creation.
  EXPECT_GE(list[0].next_fire_in_secs, 59u);
  EXPECT_LE(list[0].next_fire_in_secs, 65u);

  for (int i = 0; i < 5; ++i) s->create_task("p" + std::to_string(i), 1s, true);
  list = s->list_tasks();
  // Strictly rising, which checks the order of the list and also that no two of the six tasks
  // share an id.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);

  EXPECT_FALSE(s->cancel_task("nope"));
  // Seven of the eight characters: a prefix must not select a task.
  EXPECT_FALSE(s->cancel_task(id.substr(0, 7)));
  EXPECT_TRUE(s->cancel_task(id));
  EXPECT_FALSE(s->cancel_task(id));
  EXPECT_EQ(s->task_count(), 5u);
}

TEST(Scheduler, AtMostFiftyTasks) {
  auto [s, rx] = CronScheduler::create();
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(s->create_task("p", 60s, true));
  try {
    s->create_task("p", 60s, true);
    ADD_FAILURE() << "a 51st task was created";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");
  }
  // A cancelled task gives its place back, so the limit counts the tasks present and not those
  // ever created.
  EXPECT_TRUE(s->cancel_task(ids[17]));
  EXPECT_NO_THROW(s->create_task("p", 60s, true));
  EXPECT_EQ(s->task_count(), 50u);
}

TEST(Scheduler, PassesFireDueTasksAndRearmThem) {
  auto [s, rx] = CronScheduler::create();
  // Taken before the creation, so the task is due at t0 + 60s at the earliest and the pass at 30s
  // must post nothing.
  const auto t0 = Clock::now();
  const std::string id = s->create_task("every minute", 60s, true);
  const std::uint64_t jitter = compute_jitter(id, 60s);  // 0..5

  s->tick_at(t0 + 30s);
  EXPECT_FALSE(rx.try_recv());

  // 60 seconds and at most 5 of jitter leave one second for the gap between t0 and the creation,
  // so the task is due at t1 whatever its id.
  const auto t1 = t0 + 66s;
  s->tick_at(t1);
  auto fire = rx.try_recv();
  ASSERT_TRUE(fire);
  EXPECT_EQ(fire->task_id, id);
  EXPECT_EQ(fire->prompt, "every minute");
  auto info = s->list_tasks_at(t1);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].fire_count, 1u);
  // The value can be exact because the pass re-arms from the time it was given and the listing
  // measures from that same t1. list_tasks() would measure from the real clock, which is about 66
  // seconds behind.
  EXPECT_EQ(info[0].next_fire_in_secs, 60u + jitter);

  // a task due long ago fires once, re-armed from this pass
  s->tick_at(t1 + 10h);
  // Ten hours hold more than 550 periods of at most 65 seconds, yet only one fire may come out.
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(s->list_tasks_at(t1 + 10h)[0].next_fire_in_secs, 60u + jitter);
}

TEST(Scheduler, WaitingFiresAreCoalesced) {
  auto [s, rx] = CronScheduler::create();
  const auto t0 = Clock::now();
  s->create_task("zero", 0s, true);
  // The due time of a zero interval already lies in the past here; the distance is then given as
  // 0, not as a negative number wrapped around.
  EXPECT_EQ(format_duration(s->list_tasks_at(t0 + 1s)[0].next_fire_in_secs), "now");
  s->tick_at(t0 + 1s);
  s->tick_at(t0 + 2s);
  s->tick_at(t0 + 3s);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());  // the later passes merged into the waiting fire
  // fire_count rises with a posted fire, not with a pass that merely finds the task due, so three
  // passes leave it at 1.
  EXPECT_EQ(s->list_tasks()[0].fire_count, 1u);
  // once taken out, the next pass posts again
  s->tick_at(t0 + 4s);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(s->list_tasks()[0].fire_count, 2u);

  // two tasks each keep their own waiting fire
  s->create_task("other", 0s, true);
  s->tick_at(t0 + 5s);
  s->tick_at(t0 + 6s);
  // A set, since the order in which the two tasks' fires come out does not matter.
  std::set<std::string> prompts;
  while (auto f = rx.try_recv()) prompts.insert(f->prompt);
  EXPECT_EQ(prompts, (std::set<std::string>{"zero", "other"}));
}

TEST(Scheduler, OneShotAndAgeing) {
  auto [s, rx] = CronScheduler::create();
  const auto t0 = Clock::now();
  const std::string once = s->create_task("once", 5s, false);
  const std::string old = s->create_task("old", 60s, true);

  // Past both due times but an hour short of the age limit, so both tasks fire and the recurring
  // one stays.
  s->tick_at(t0 + 71h);
  int fires = 0;
  while (rx.try_recv()) ++fires;
  EXPECT_EQ(fires, 2);
  auto list = s->list_tasks_at(t0 + 71h);
  ASSERT_EQ(list.size(), 1u);  // the one-shot is gone after its fire
  EXPECT_EQ(list[0].id, old);

  // 72 hours old: one last fire, then the task is gone
  s->tick_at(t0 + 72h + 2min);
  // Re-armed at 71h by at most 65 seconds, the task is due again in this pass. The extra two
  // minutes make sure that its age, counted from slightly after t0, has passed 72 hours.
  auto last = rx.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->task_id, old);
  EXPECT_TRUE(s->list_tasks().empty());
}

// The longest interval the clock holds saturates the due time; a longer one
// is refused with the reason, never cut to the clock's limit.
TEST(Scheduler, HugeIntervalsSaturateAndLongerOnesAreRefused) {
  auto [s, rx] = CronScheduler::create();
  // Now plus this interval does not fit in the clock's range. A sum that wrapped would lie in the
  // past, and the pass at 1000h below would fire the task.
  s->create_task("far", seconds(kMaxIntervalSecs), true);
  // The smallest refused value and the largest a signed count holds; the message must name the
  // number asked for.
  for (const std::int64_t secs : {static_cast<std::int64_t>(kMaxIntervalSecs) + 1, std::numeric_limits<std::int64_t>::max()}) {
    try {
      s->create_task("beyond", seconds(secs), true);
      ADD_FAILURE() << secs;
    } catch (const zuv::Error& e) {
      EXPECT_EQ(e.kind(), zuv::ErrorKind::Invalid);
      EXPECT_EQ(e.message(), "interval " + std::to_string(secs) +
                                 "s is longer than the scheduler's clock can hold (at most 9223372036s)");
    }
  }
  EXPECT_EQ(interval_of_secs(kMaxIntervalSecs), seconds(kMaxIntervalSecs));
  // As a signed 64-bit count this value would read as -1, so it has to be caught ahead of such a
  // conversion.
  EXPECT_THROW(interval_of_secs(std::numeric_limits<std::uint64_t>::max()), zuv::Error);
  s->tick_at(Clock::now() + 1000h);
  EXPECT_FALSE(rx.try_recv());
  ASSERT_EQ(s->list_tasks().size(), 1u);
  // The bound lies some 223 million seconds, about seven years, below the longest interval, which
  // leaves room for what saturation cuts off the distance.
  for (const auto& t : s->list_tasks()) EXPECT_GT(t.next_fire_in_secs, 9'000'000'000u) << t.prompt;
}

// /loop takes an interval word the clock cannot hold as an interval, and
// refuses it, rather than reading it as part of the prompt.
TEST(LoopArgs, IntervalsTheClockCannotHoldAreRefused) {
  // 106752d is 9223372800 seconds, 764 over the limit, and other words overflow 64 bits before
  // their unit is even applied. In the last text the final "every" phrase is an interval, only too
  // long, so it is refused and does not fall back to the earlier 5m as "every soon" does.
  for (const std::string text : {"18446744073709551615s huge", "18446744073709551616s huge", "9223372037s x",
                                 "106752d x", "x every 99999999999999999999m", "a every 5m then every 9223372037s"}) {
    SCOPED_TRACE(text);
    try {
      parse_loop_args(text);
      ADD_FAILURE();
    } catch (const zuv::Error& e) {
      EXPECT_EQ(e.kind(), zuv::ErrorKind::Invalid);
      EXPECT_TRUE(e.message().ends_with(" is longer than the scheduler's clock can hold (at most 9223372036s)"))
          << e.message();
    }
  }
  // Alone, the word is the prompt, as any interval word alone is; an earlier
  // "every" phrase too long for the clock stays part of the prompt.
  EXPECT_EQ(parse_loop_args("18446744073709551615s"), std::make_pair(seconds(600), std::string("18446744073709551615s")));
  EXPECT_EQ(parse_loop_args("a every 99999999999s then every 5m"),
            std::make_pair(seconds(300), std::string("a every 99999999999s then")));
  // Both ends of the accepted range: the limit itself passes, and zero stays zero instead of
  // turning into the default of 600.
  EXPECT_EQ(parse_loop_args("9223372036s far"), std::make_pair(seconds(9223372036), std::string("far")));
  EXPECT_EQ(parse_loop_args("0s ping"), std::make_pair(seconds(0), std::string("ping")));
}

TEST(Scheduler, FiresAfterTheReceiverIsGoneAreDropped) {
  auto [s, rx] = CronScheduler::create();
  s->create_task("p", 0s, true);
  { FireReceiver gone = std::move(rx); }
  EXPECT_NO_THROW(s->tick_at(Clock::now() + 1s));
  // A fire that could not be delivered is not counted, and the task stays in the list.
  EXPECT_EQ(s->list_tasks()[0].fire_count, 0u);
}

TEST(Ticker, PostsDueFiresAndEndsWithTheScheduler) {
  auto& timer = platform::Timer::get();
  // The timer is shared with other users in the process, so the test compares against the count
  // found here, not against a fixed number.
  const auto before = timer.pending();
  auto [s, rx] = CronScheduler::create();
  s->create_task("tick", 0s, true);
  s->start();
  s->start();  // once only
  EXPECT_EQ(timer.pending(), before + 1);
  // Ten seconds is only the upper limit for a busy machine; recv returns once the ticker has
  // posted.
  auto fire = rx.recv(platform::deadline_after(10s));
  ASSERT_TRUE(fire);
  EXPECT_EQ(fire->prompt, "tick");

  std::weak_ptr<CronScheduler> weak = s;
  // Drops the test's own strong reference while rx stays alive, so the receiver must not keep the
  // scheduler either. The loop below waits up to 200 * 10ms = 2 seconds.
  s.reset();
  // the ticker held it only weakly, and the scheduler took its registration
  // along; a pass already handed to the pool may hold it until it ends
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(timer.pending(), before);
}

TEST(Ticker, PostsTasksAddedAfterTheStartAndOnlyDueOnes) {
  auto [s, rx] = CronScheduler::create();
  s->create_task("later", 1h, true);
  s->start();
  // Created after start() and while the only known task is an hour away, so the ticker must notice
  // new tasks and not wait for the due time it first saw.
  s->create_task("soon", 0s, false);
  auto fire = rx.recv(platform::deadline_after(10s));
  ASSERT_TRUE(fire);
  EXPECT_EQ(fire->prompt, "soon");
  EXPECT_FALSE(rx.recv(platform::deadline_after(1500ms))) << "the hourly task is not due";
  ASSERT_EQ(s->task_count(), 1u) << "the one-shot task went with its fire";
  EXPECT_EQ(s->list_tasks()[0].prompt, "later");
}

}  // namespace
}  // namespace zuv::scheduler
