// Metasearch: engine selection, the search run with time limits and engine
// health, and merged ranking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/await.hpp"
#include "search/search.hpp"
#include "support/log_capture.hpp"

using namespace zuv_search;
using namespace std::chrono_literals;

namespace {

// An engine that answers from a script: hits, an error, or a stall until cancelled.
class FakeEngine : public Engine {
 public:
  enum class Mode { Hits, Fail, Stall };
  // The timeout is in seconds and is enforced by Search, not by this class, so a stalled engine
  // relies on its caller to cancel it.
  FakeEngine(std::string name, std::string shortcut, double weight, Mode mode, std::vector<std::string> urls = {},
             std::uint64_t timeout = 5)
      : mode_(mode), urls_(std::move(urls)) {
    // The fields are filled by position, so reordering EngineConfig would silently change or break
    // this line.
    config_ = {std::move(name), std::move(shortcut), {EngineCategory::General}, weight, timeout, true, ""};
  }
  const EngineConfig& config() const override { return config_; }
  // This is a coroutine with reference parameters, so the query and the token must outlive it,
  // including the time it spends suspended.
  zuv::platform::Async<std::vector<SearchResult>> search(const SearchQuery& q,
                                                         const zuv::platform::CancellationToken& cancel) const override {
    // Counted before the mode is checked, so calls that fail or stall are included.
    ++calls;
    if (mode_ == Mode::Fail) throw SearchError::http("connection refused");
    if (mode_ == Mode::Stall) {
      // The wait ends on cancellation or after 30 seconds, and the flag records whether it was
      // cancelled. The limit keeps a missed cancellation from hanging the test run.
      cancelled = co_await zuv::platform::cancelled_async(cancel, std::chrono::steady_clock::now() + 30s);
      co_return std::vector<SearchResult>{};
    }
    std::vector<SearchResult> out;
    for (const auto& u : urls_) {
      SearchResult r;
      r.url = u;
      r.title = config_.name + " " + u;
      r.content = q.query;
      out.push_back(r);
    }
    co_return out;
  }
  // Public so that tests can disable an engine or clear its categories after building it.
  EngineConfig config_;
  // Mutable because search is const, and atomic because the engine may run on a different thread
  // from the test that reads these.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> cancelled{false};

 private:
  Mode mode_;
  std::vector<std::string> urls_;
};

SearchResults search(Search& s, SearchQuery q) { return zuv::platform::block_on(s.search(std::move(q))); }

SearchResult hit(std::string url, std::string title = "t", std::string content = "") {
  SearchResult r;
  r.url = std::move(url);
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

}  // namespace

TEST(Aggregator, MergesByNormalisedUrlAndScores) {
  Aggregator agg;
  agg.weights = {{"A", 1.0}, {"B", 1.2}};
  // A's first hit and B's third are the same page once the scheme, letter case and trailing slash
  // are ignored. The other four stay separate, so six hits become five results.
  auto out = agg.aggregate({
      {"A", {hit("https://Example.COM/Page/", "short", "long content"), hit("https://www.example.com/page"),
             hit("HTTPS://example.com/page")}},
      {"B", {hit("https://other.example/"), hit("https://other.example/x"),
             hit("http://example.com/page", "a longer title", "c")}},
  });
  ASSERT_EQ(out.count, 5u);
  ASSERT_EQ(out.results.size(), 5u);
  const SearchResult& top = out.results[0];
  EXPECT_EQ(top.url, "https://Example.COM/Page/");  // as first stored
  EXPECT_EQ(top.engines, (std::set<std::string>{"A", "B"}));
  // Positions count from 1 within each engine's own list: first in A, third in B.
  EXPECT_EQ(top.positions, (std::vector<std::uint32_t>{1, 3}));
  // The score is the product of the engine weights, times the number of engines, times the sum of
  // 1/position: 1.2 * 2 * (1 + 1/3) = 3.2.
  EXPECT_DOUBLE_EQ(top.score, 1.0 * 1.2 * 2 * (1.0 + 1.0 / 3));
  // The longer title and the longer content are chosen separately, so here they come from
  // different engines.
  EXPECT_EQ(top.title, "a longer title");
  EXPECT_EQ(top.content, "long content");
  // www and an upper-case scheme keep their own entries.
  int www = 0, upper = 0;
  for (const auto& r : out.results) {
    www += r.url == "https://www.example.com/page";
    upper += r.url == "HTTPS://example.com/page";
  }
  EXPECT_EQ(www, 1);
  EXPECT_EQ(upper, 1);
  for (std::size_t i = 1; i < out.results.size(); ++i) EXPECT_GE(out.results[i - 1].score, out.results[i].score);
  EXPECT_TRUE(out.errors.empty());
  // Merging does not measure time; the elapsed time is set by a full search.
  EXPECT_EQ(out.elapsed_ms, 0u);
}

TEST(Aggregator, SameEngineTwiceCountsOnce) {
  Aggregator agg;
  agg.weights = {{"A", 0.5}};
  // The second and fifth hits share a normalised URL, so one engine supplies both positions of the
  // merged result.
  auto out = agg.aggregate({{"A", {hit("u1"), hit("https://dup/"), hit("u3"), hit("u4"), hit("http://dup")}}});
  auto it = std::find_if(out.results.begin(), out.results.end(), [](auto& r) { return r.url == "https://dup/"; });
  ASSERT_NE(it, out.results.end());
  EXPECT_EQ(it->engines.size(), 1u);
  EXPECT_EQ(it->positions, (std::vector<std::uint32_t>{2, 5}));
  // Both positions add to the sum, but the engine's weight and the engine count apply once: 0.5 *
  // 1 * (1/2 + 1/5) = 0.35.
  EXPECT_DOUBLE_EQ(it->score, 0.5 * 1 * (0.5 + 0.2));
}

TEST(HealthMonitor, SuspendsAfterRepeatedFailuresAndRecovers) {
  HealthMonitor h;
  // Short enough to wait out below, yet it must outlast the check made right after the third
  // failure.
  h.suspend_duration = 80ms;
  EXPECT_FALSE(h.is_suspended("e"));
  h.record_failure("e");
  h.record_failure("e");
  // Two failures in a row stay under the limit; the third one suspends.
  EXPECT_FALSE(h.is_suspended("e"));
  h.record_failure("e");
  EXPECT_TRUE(h.is_suspended("e"));
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(h.is_suspended("e"));  // expired, count kept
  EXPECT_EQ(h.entry("e")->consecutive_failures, 3u);
  h.record_failure("e");  // fourth in a row: suspended again at once
  EXPECT_TRUE(h.is_suspended("e"));
  h.record_success("e");
  EXPECT_FALSE(h.is_suspended("e"));
  EXPECT_EQ(h.entry("e")->consecutive_failures, 0u);
  h.record_failure("e");
  // The success reset the count, so this failure is the first of a new run.
  EXPECT_FALSE(h.is_suspended("e"));
}

TEST(Search, RefusesNoEnginesAndBlankQueries) {
  Search empty;
  try {
    // The query is blank too, so this also fixes the order of the checks: missing engines are
    // reported before an invalid query.
    search(empty, SearchQuery(""));
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.variant(), SearchError::Kind::NoEngines);
    EXPECT_STREQ(e.what(), "No search engines configured");
  }
  Search s;
  s.add_engine(std::make_shared<FakeEngine>("A", "a", 1.0, FakeEngine::Mode::Hits));
  try {
    // Whitespace alone counts as an empty query.
    search(s, SearchQuery(" \t "));
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.variant(), SearchError::Kind::InvalidQuery);
    EXPECT_STREQ(e.what(), "Invalid query: Query cannot be empty");
  }
}

TEST(Search, SelectsByShortcutOrCategory) {
  Search s;
  auto a = std::make_shared<FakeEngine>("A", "ddg", 1.0, FakeEngine::Mode::Hits);
  auto b = std::make_shared<FakeEngine>("B", "wiki", 1.0, FakeEngine::Mode::Hits);
  auto off = std::make_shared<FakeEngine>("Off", "off", 1.0, FakeEngine::Mode::Hits);
  off->config_.enabled = false;
  b->config_.categories.clear();
  s.add_engine(a);
  s.add_engine(b);
  s.add_engine(off);
  SearchQuery q("x");
  EXPECT_EQ(s.select_engines(q).size(), 1u);  // B has no category, Off is disabled
  // Naming a shortcut bypasses the category filter, so B is found although it has no category.
  q.engines = {"wiki"};
  ASSERT_EQ(s.select_engines(q).size(), 1u);
  EXPECT_EQ(s.select_engines(q)[0]->name(), "B");
  // Shortcuts are matched with case.
  q.engines = {"WIKI"};
  EXPECT_TRUE(s.select_engines(q).empty());
  q.engines.clear();
  // With neither shortcuts nor categories nothing is selected; an empty filter does not mean every
  // engine.
  q.categories.clear();
  EXPECT_TRUE(s.select_engines(q).empty());
}

TEST(Search, FailuresAndTimeoutsBecomeErrorsWhileOthersAnswer) {
  // Created before the search so that the messages logged during it are captured.
  zuv::testing::LogCapture logs;
  Search s;
  auto good = std::make_shared<FakeEngine>("Good", "g", 1.0, FakeEngine::Mode::Hits,
                                           std::vector<std::string>{"https://one/", "https://two/"});
  auto bad = std::make_shared<FakeEngine>("Bad", "b", 1.0, FakeEngine::Mode::Fail);
  // The one-second limit is far below the 30-second stall, so this engine is certain to time out.
  auto slow = std::make_shared<FakeEngine>("Slow", "s", 1.0, FakeEngine::Mode::Stall, std::vector<std::string>{}, 1);
  s.add_engine(good);
  s.add_engine(bad);
  s.add_engine(slow);
  auto t0 = std::chrono::steady_clock::now();
  auto out = search(s, SearchQuery("q"));
  auto took = std::chrono::steady_clock::now() - t0;
  // The upper bound shows that the search does not wait for the stalled engine, and the lower
  // bound leaves some slack under its one-second limit.
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 900ms);
  ASSERT_EQ(out.results.size(), 2u);
  // With equal weights the first position scores 1 and the second 1/2, which fixes this order.
  EXPECT_EQ(out.results[0].url, "https://one/");
  ASSERT_EQ(out.errors.size(), 2u);
  EXPECT_EQ(out.errors[0], (std::pair<std::string, std::string>{"Bad", "HTTP request failed: connection refused"}));
  EXPECT_EQ(out.errors[1], (std::pair<std::string, std::string>{"Slow", "timed out"}));
  EXPECT_GE(out.elapsed_ms, 900u);
  // The search returns without waiting for the abandoned engine to notice the cancellation, so the
  // flag is polled for up to about a second.
  for (int i = 0; i < 100 && !slow->cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slow->cancelled);  // the abandoned search was told to stop
  EXPECT_TRUE(logs.contains(zuv::platform::log::Level::Warn, "Engine Slow timed out"));
  EXPECT_TRUE(logs.contains(zuv::platform::log::Level::Warn, "Engine Bad failed: HTTP request failed: connection refused"));
  EXPECT_TRUE(logs.contains(zuv::platform::log::Level::Debug, "Engine Good returned 2 results"));
  EXPECT_EQ(s.with_health([](HealthMonitor& h) { return h.entry("Good")->consecutive_failures; }), 0u);
}

TEST(Search, ThreeFailuresSuspendTheEngineForLaterSearches) {
  Search s;
  auto bad = std::make_shared<FakeEngine>("Bad", "b", 1.0, FakeEngine::Mode::Fail);
  auto good = std::make_shared<FakeEngine>("Good", "g", 1.0, FakeEngine::Mode::Hits);
  s.add_engine(bad);
  s.add_engine(good);
  // Each search reports Bad's failure and adds one to its count, so the third one suspends it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(search(s, SearchQuery("q")).errors.size(), 1u);
  auto fourth = search(s, SearchQuery("q"));
  // A suspended engine is skipped silently: it is not called and adds no error.
  EXPECT_TRUE(fourth.errors.empty());
  EXPECT_EQ(bad->calls, 3);
  EXPECT_EQ(good->calls, 4);
  // Once the suspension has passed the engine is asked again, and its next
  // failure suspends it at once.
  s.with_health([](HealthMonitor& h) {
    // The success clears the old suspension and count, then three failures start a new suspension
    // without running the engine. The search below therefore skips Bad and reports no errors.
    h.record_success("Bad");
    for (int i = 0; i < 3; ++i) h.record_failure("Bad");
    return 0;
  });
  EXPECT_EQ(search(s, SearchQuery("q")).errors.size(), 0u);
}

TEST(Search, AllEnginesSuspendedOrDisabledGivesAnEmptyAnswer) {
  Search s;
  auto off = std::make_shared<FakeEngine>("Off", "o", 1.0, FakeEngine::Mode::Hits, std::vector<std::string>{"u"});
  off->config_.enabled = false;
  s.add_engine(off);
  // An engine is configured but none can be used, which gives an empty answer rather than the
  // NoEngines error.
  auto out = search(s, SearchQuery("q"));
  EXPECT_EQ(out.count, 0u);
  EXPECT_TRUE(out.results.empty());
  EXPECT_TRUE(out.errors.empty());
}
