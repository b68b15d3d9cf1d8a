// The queue manager and builder, metrics and alert settings.
#include <gtest/gtest.h>

#include <cmath>

#include "lane/queue_manager.hpp"
#include "lane/telemetry.hpp"
#include "lane_fixtures.hpp"
#include "support/temp_workspace.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zuv_lane;
using namespace zuv_lane::testing;
namespace zp = zuv::platform;

// Builds queue managers through their builder and checks that lanes, store, metrics and alerts
// come back as given. Commands are submitted before start, so counts and stored commands can be
// read while nothing moves; after that the tests wait for outcomes. Local metrics are tested by
// hand because the queue does not write to them. What the queue does report goes to a telemetry
// group shared by the whole process, which the last test has to install once and clear before
// counting.
TEST(QueueManager, BuildsItsLanesAndReportsStats) {
  LaneConfig first;
  first.max_concurrency = 1;
  LaneConfig second;
  second.max_concurrency = 7;
  second.min_concurrency = 2;
  auto manager = QueueManagerBuilder(EventEmitter(10))
                     .with_lane("a", first, 1)
                     .with_lane("a", second, 3)  // replaces the first
                     .with_lane("b", first, 2)
                     .build();
  auto s = manager->stats();
  EXPECT_EQ(s.lanes.size(), 2u);
  // Nothing waits or runs yet; the limits 2 and 7 come from the second configuration, so the first
  // "a" is gone.
  EXPECT_EQ(s.lanes.at("a"), (LaneStats{0, 0, 2, 7}));
  EXPECT_EQ(s.dead_letter_count, 0u);
  EXPECT_FALSE(manager->queue()->dead_letters().has_value());
  EXPECT_FALSE(manager->metrics().has_value());
  EXPECT_EQ(manager->alerts(), nullptr);

  Gate gate;
  // Without start there is no scheduler, so all three commands stay pending and the totals below
  // are exact.
  auto r1 = manager->submit("a", gate.command());
  auto r2 = manager->submit("b", gate.command());
  auto r3 = manager->submit("b", gate.command());
  s = manager->stats();
  EXPECT_EQ(s.total_pending, 3u);
  EXPECT_EQ(s.total_active, 0u);
  manager->start();
  // Starting is asynchronous, so this polls for a second or more until both lanes have a command
  // at the gate.
  for (int i = 0; i < 500 && manager->stats().total_active < 2; ++i) std::this_thread::sleep_for(2ms);
  s = manager->stats();
  EXPECT_EQ(s.total_active, 2u);  // "b" runs one at a time
  EXPECT_EQ(s.total_pending, 1u);
  gate.open.cancel();
  for (auto* r : {&r1, &r2, &r3}) EXPECT_TRUE(std::holds_alternative<zuv::Value>(await(*r)));
  try {
    manager->submit("c", instant());
    FAIL();
  } catch (const LaneError& e) {
    EXPECT_EQ(e.variant(), LaneError::Kind::LaneNotFound);
  }
}

TEST(QueueManager, AStoreWithoutDeadLettersReachesEveryLane) {
  zuv::testing::TempWorkspace ws;
  auto store = LocalStorage::open(ws.path());
  LaneConfig cfg;
  // Lets the failing command reach its final error on the first run.
  cfg.retry_policy.max_retries = 0;
  auto manager = QueueManagerBuilder(EventEmitter(10))
                     .with_lane("a", cfg, 1)
                     .with_lane("b", cfg, 2)
                     .with_storage(store)
                     .with_metrics(QueueMetrics::local())
                     .with_alerts(AlertManager::with_queue_depth_alerts(50, 100))
                     .build();
  EXPECT_EQ(manager->queue()->storage(), store);
  auto ra = manager->submit("a", instant());
  auto rb = manager->submit("b", failing("x"));
  // Commands are stored on submission, before any of them has run.
  EXPECT_EQ(store->load_commands().size(), 2u);
  manager->start();
  await(ra);
  EXPECT_TRUE(std::holds_alternative<LaneError>(await(rb)));
  // The failure on "b" leaves no letter, since the builder was not asked for a dead letter queue.
  EXPECT_EQ(manager->stats().dead_letter_count, 0u);
  // Read straight after the outcomes, so a command has to leave the store before its result is
  // delivered, whether it succeeded or failed.
  EXPECT_TRUE(store->load_commands().empty());
  // The queue records nothing into the metrics.
  auto snap = manager->metrics()->snapshot();
  EXPECT_TRUE(snap.counters.empty() && snap.gauges.empty() && snap.histograms.empty());
  auto depth = manager->alerts()->queue_depth();
  EXPECT_TRUE(depth.enabled);
  EXPECT_EQ(depth.warning, 50u);
  EXPECT_EQ(depth.critical, 100u);
  EXPECT_FALSE(manager->alerts()->latency().enabled);
}

TEST(LocalMetrics, HistogramsCountersAndGauges) {
  LocalMetrics m;
  struct Case {
    std::vector<double> values;
    HistogramStats want;
  };
  // The figures are count, sum, minimum, maximum and mean, then the percentiles from p50 up. A
  // percentile is a recorded value: for 1, 2, 3, 4 the p50 is 3, the upper of the middle two,
  // while the mean is 2.5.
  const Case cases[] = {
      {{1, 2, 3, 4}, {4, 10, 1, 4, 2.5, 3, 4, 4, 4}},
      {{7}, {1, 7, 7, 7, 7, 7, 7, 7, 7}},
      {{5, 1, 3}, {3, 9, 1, 5, 3, 3, 5, 5, 5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name for each case keeps its values apart from the others.
    std::string name = "h" + std::to_string(n++);
    for (double v : c.values) m.record_histogram(name, v);
    EXPECT_EQ(m.get_histogram_stats(name), c.want) << name;
  }
  m.record_histogram("nan", 2);
  m.record_histogram("nan", std::nan(""));
  m.record_histogram("nan", 1);
  auto nan_stats = *m.get_histogram_stats("nan");
  EXPECT_EQ(nan_stats.min, 1);  // NaN moves neither bound
  EXPECT_EQ(nan_stats.max, 2);
  // The sorted values are 1, 2, NaN, so the middle one is still a number while p90 falls on the
  // NaN.
  EXPECT_EQ(nan_stats.p50, 2);  // NaN sorts last
  EXPECT_TRUE(std::isnan(nan_stats.p90));

  // A counter never touched reads as absent, not as zero.
  EXPECT_EQ(m.get_counter("never"), std::nullopt);
  m.increment_counter("c", 2);
  m.increment_counter("c", 3);
  EXPECT_EQ(m.get_counter("c"), 5u);
  m.set_gauge("g", 1.5);
  // Setting a gauge replaces its value, whereas counter increments add up.
  m.set_gauge("g", -2);
  EXPECT_EQ(m.get_gauge("g"), -2);
  auto snap = m.snapshot();
  EXPECT_EQ(snap.counters.at("c"), 5u);
  // Three table cases plus "nan".
  EXPECT_EQ(snap.histograms.size(), 4u);
  m.reset();
  snap = m.snapshot();
  EXPECT_TRUE(snap.counters.empty() && snap.gauges.empty() && snap.histograms.empty());
}

// The queue calls these hooks from its own threads while the test reads the maps, so both sides
// take the mutex.
struct CountingInstruments : telemetry::Instruments {
  std::mutex mu;
  std::map<std::string, int> submitted_by_lane, completed_by_lane, failed_by_lane;
  void submitted(const std::string& lane) override {
    std::lock_guard lk(mu);
    ++submitted_by_lane[lane];
  }
  void completed(const std::string& lane, double seconds) override {
    std::lock_guard lk(mu);
    EXPECT_GE(seconds, 0);
    ++completed_by_lane[lane];
  }
  void failed(const std::string& lane) override {
    std::lock_guard lk(mu);
    ++failed_by_lane[lane];
  }
};

TEST(LaneTelemetry, InstalledOnceAndFedByTheQueue) {
  // The group is process-wide and installed once, also when the test repeats.
  static const auto counts = [] {
    // A static initialiser runs once per process. Installing again on a repeated run would return
    // false and fail the check.
    auto c = std::make_shared<CountingInstruments>();
    EXPECT_TRUE(telemetry::install(c));
    return c;
  }();
  EXPECT_FALSE(telemetry::install(std::make_shared<CountingInstruments>()));
  {
    // Drops counts left by an earlier repeat in the same process, so that the totals below are
    // exact.
    std::lock_guard lk(counts->mu);
    counts->submitted_by_lane.clear();
    counts->completed_by_lane.clear();
    counts->failed_by_lane.clear();
  }
  LaneConfig cfg;
  cfg.retry_policy.max_retries = 1;
  cfg.retry_policy.initial_delay = 1ms;
  auto manager = QueueManagerBuilder(EventEmitter(10)).with_lane("tele", cfg, 1).build();
  manager->start();
  auto ok = manager->submit("tele", instant());
  auto bad = manager->submit("tele", failing("x"));
  try {
    manager->submit("missing", instant());
  } catch (const LaneError&) {
  }
  // Both outcomes are awaited before the counts are read, so a count has to be made before the
  // result is delivered.
  await(ok);
  await(bad);
  std::lock_guard lk(counts->mu);
  EXPECT_EQ(counts->submitted_by_lane["tele"], 2);
  EXPECT_EQ(counts->submitted_by_lane["missing"], 1);  // counted before the refusal
  EXPECT_EQ(counts->completed_by_lane["tele"], 1);
  EXPECT_EQ(counts->failed_by_lane["tele"], 1);  // one final failure, not one per run
}

}  // namespace
