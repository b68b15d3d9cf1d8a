/*
 * Exercises the agent's memory over a file store in a temporary directory and over a store that
 * throws on writes and prunes. A remembered item goes to the long-term store and to a bounded
 * short-term queue, and is read back by tag, text or recency. With a prune policy set, a
 * background task prunes the store, so those tests poll for its effect instead of checking at
 * once. The last test covers how the memory configuration is read from JSON.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "agent_memory/agent_memory.hpp"
#include "memory/file_store.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log_test_seam.hpp"
#include "cpp/memory/temp_dir.hpp"

using namespace zuv::memory;
using memtest::TempDir;
using zuv_memory::FileMemoryStore;
using zuv_memory::PrunePolicy;

namespace {

// Changes only the short-term bound and leaves the other settings at their defaults.
MemoryConfig config_with_bound(std::uint64_t bound) {
  MemoryConfig c;
  c.max_short_term = bound;
  return c;
}

// Keeps the order of the items, so comparing the result also checks the order in which memory
// returned them.
std::vector<std::string> contents(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.content);
  return out;
}

// A store whose writes and prunes fail.
class FailingStore : public zuv_memory::MemoryStore {
 public:
  void store(MemoryItem) override { throw zuv::Error("disk full"); }
  std::optional<MemoryItem> retrieve(const std::string&) override { return std::nullopt; }
  std::vector<MemoryItem> search(const std::string&, std::size_t) override { return {}; }
  std::vector<MemoryItem> search_by_tags(const std::vector<std::string>&, std::size_t) override { return {}; }
  std::vector<MemoryItem> get_recent(std::size_t) override { return {}; }
  std::vector<MemoryItem> get_important(float, std::size_t) override { return {}; }
  void delete_item(const std::string&) override {}
  void clear() override {}
  std::uint64_t count() override { return 0; }
  // Counts the call before throwing, so failed attempts are counted too.
  std::uint64_t prune(const PrunePolicy&) override {
    ++prunes;
    throw zuv::Error("prune broke");
  }
  // Atomic because the prune task increments it on its own thread while the test reads it.
  std::atomic<int> prunes{0};
};

// Polls every 20 ms for up to 20 s and returns as soon as the condition holds. The last call after
// the loop catches a condition that came true during the final sleep. The predicate runs many
// times, so it must be repeatable, and what it reads must be synchronised with the prune thread.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace

// With a bound of 2, remembering A, B and C pushes the oldest, A, out of the queue, while the
// store keeps all three.
TEST(AgentMemory, ShortTermQueueIsBounded) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  auto memory = AgentMemory::with_config(store, config_with_bound(2));
  for (const char* c : {"A", "B", "C"}) memory->remember(MemoryItem::create(c));
  EXPECT_EQ(contents(memory->get_short_term()), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(store->count(), 3u);
  auto stats = memory->stats();
  EXPECT_EQ(stats.long_term_count, 3u);
  EXPECT_EQ(stats.short_term_count, 2u);
  EXPECT_EQ(stats.working_count, 0u);
  EXPECT_EQ(zuv::json::to_string(stats), R"({"long_term_count":3,"short_term_count":2,"working_count":0})");
  EXPECT_TRUE(memory->get_working().empty());
  memory->clear_working();
  // Clearing the short-term queue does not touch the store: get_recent still finds C afterwards.
  memory->clear_short_term();
  EXPECT_TRUE(memory->get_short_term().empty());
  EXPECT_EQ(contents(memory->get_recent(1)), (std::vector<std::string>{"C"}));

  // A bound of 0 means the queue holds nothing, not that it has no limit. The item still reaches
  // the store, which this second memory shares with the first, so the count goes from 3 to 4.
  auto unbounded_zero = AgentMemory::with_config(store, config_with_bound(0));
  unbounded_zero->remember(MemoryItem::create("D"));
  EXPECT_TRUE(unbounded_zero->get_short_term().empty());
  EXPECT_EQ(store->count(), 4u);
}

// Fixes the text, tags, type and metadata that later recalls depend on. Tools are joined with ", "
// in the content but with "," in the metadata. With no tools, the failure's content still ends in
// its "Attempted tools: " label, and its metadata has no tools entry.
TEST(AgentMemory, SuccessAndFailureItems) {
  TempDir dir;
  auto memory = AgentMemory::with_config(FileMemoryStore::open(dir.path()), MemoryConfig{});
  memory->remember_success("add tests", {"read", "edit"}, "done");
  memory->remember_failure("deploy", "permission denied", {});

  auto success = memory->recall_by_tags({"pattern"}, 5);
  ASSERT_EQ(success.size(), 1u);
  const auto& s = success[0];
  EXPECT_EQ(s.content, "Success: add tests\nTools: read, edit\nResult: done");
  EXPECT_EQ(s.importance, 0.8f);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"success", "pattern"}));
  EXPECT_EQ(s.memory_type, zuv_memory::MemoryType::Procedural);
  EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{{"prompt", "add tests"}, {"tools", "read,edit"}}));

  // The upper-case query finds the lower-case "permission denied", so the text search ignores
  // case; the empty query further down matches both items.
  auto failure = memory->recall_similar("PERMISSION", 5);
  ASSERT_EQ(failure.size(), 1u);
  const auto& f = failure[0];
  EXPECT_EQ(f.content, "Failure: deploy\nError: permission denied\nAttempted tools: ");
  EXPECT_EQ(f.importance, 0.9f);
  EXPECT_EQ(f.tags, (std::vector<std::string>{"failure", "avoid"}));
  EXPECT_EQ(f.memory_type, zuv_memory::MemoryType::Episodic);
  EXPECT_EQ(f.metadata, (std::map<std::string, std::string>{{"error", "permission denied"}, {"prompt", "deploy"}}));
  // Both ranked by relevance: the failure's higher importance puts it first.
  EXPECT_EQ(memory->recall_similar("", 5)[0].content, f.content);
}

// The store's exception reaches the caller with its own type and text. The queue stays empty
// afterwards, so an item that could not be stored is not left behind in short-term memory.
TEST(AgentMemory, StoreErrorsComeBackUnchanged) {
  TempDir dir;
  auto store = std::make_shared<FailingStore>();
  auto memory = AgentMemory::with_config(store, MemoryConfig{});
  try {
    memory->remember_success("p", {}, "r");
    ADD_FAILURE();
  } catch (const zuv::Error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_TRUE(memory->get_short_term().empty());
}

TEST(AgentMemory, PruneTaskRunsAtOnceAndLogsFailures) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  auto old = MemoryItem::create("old").with_importance(0.1f);
  // 200 days is past the 90-day limit, and an importance of 0.1 is below 0.5, so this item is
  // pruned. The other item is just as unimportant but recent, so it stays and the count drops from
  // 2 to 1.
  old.timestamp -= std::chrono::hours(24 * 200);
  store->store(old);
  store->store(MemoryItem::create("new").with_importance(0.1f));
  MemoryConfig cfg;
  cfg.prune_policy = PrunePolicy{};  // 90 days, 0.5, no cap
  auto memory = AgentMemory::with_config(store, cfg);
  EXPECT_TRUE(eventually([&] { return store->count() == 1; }));

  std::mutex mu;
  std::vector<std::string> warnings;
  // The sink is called from the prune task's thread, so the mutex guards the list of messages.
  zuv::platform::log::test_seam::set_sink(
      [&](const zuv::platform::log::Record& r) {
        std::lock_guard lk(mu);
        warnings.push_back(r.message);
      },
      zuv::platform::log::Level::Warn);
  auto failing = std::make_shared<FailingStore>();
  cfg.prune_interval_secs = 0;  // taken as one second
  auto failing_memory = AgentMemory::with_config(failing, cfg);
  EXPECT_TRUE(eventually([&] { return failing->prunes.load() >= 2; }));  // goes on after a failure
  // The sink refers to mu and warnings, which are locals, so it is removed before they go out of
  // scope; the failing memory's task may still be running here.
  zuv::platform::log::test_seam::set_sink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "memory prune failed: prune broke");
}

// Periods too long to count in nanoseconds (any u64 the configuration
// accepts) mean "not again in this process", never a busy loop.
TEST(AgentMemory, PruneIntervalBeyondTheClockRangeWaits) {
  // The first value is 10^19 ns, just above the signed 64-bit limit of about 9.22 × 10^18, and the
  // second is the largest value the field can hold.
  for (std::uint64_t secs : {std::uint64_t{10'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(secs);
    auto store = std::make_shared<FailingStore>();
    MemoryConfig cfg;
    cfg.prune_policy = PrunePolicy{};
    cfg.prune_interval_secs = secs;
    auto memory = AgentMemory::with_config(store, cfg);
    EXPECT_TRUE(eventually([&] { return store->prunes.load() >= 1; }));  // the first tick comes at once
    // A wait that overflowed would end at once and prune again and again, so the count would pass
    // 1 well within these 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(store->prunes.load(), 1);
  }
}

// An absent prune policy means no policy at all, while an empty object switches pruning on with
// default limits; the two must stay distinct.
TEST(MemoryConfigReading, DefaultsAndPrunePolicy) {
  auto defaults = zuv::json::from_str<MemoryConfig>("{}");
  EXPECT_EQ(defaults.relevance.decay_days, 30.0f);
  EXPECT_EQ(defaults.relevance.importance_weight, 0.7f);
  EXPECT_EQ(defaults.relevance.recency_weight, 0.3f);
  EXPECT_EQ(defaults.max_short_term, 100u);
  EXPECT_EQ(defaults.max_working, 10u);
  EXPECT_FALSE(defaults.prune_policy);
  EXPECT_EQ(defaults.prune_interval_secs, 3600u);

  // A partly filled object keeps the defaults of the fields it leaves out: decayDays becomes 7
  // while recency_weight stays 0.3. The JSON keys are camelCase, unlike the field names.
  auto with_policy = zuv::json::from_str<MemoryConfig>(R"({"prunePolicy": {}, "relevance": {"decayDays": 7}})");
  ASSERT_TRUE(with_policy.prune_policy);
  EXPECT_EQ(with_policy.prune_policy->max_age_days, 90u);
  EXPECT_EQ(with_policy.prune_policy->min_importance_to_keep, 0.5f);
  EXPECT_EQ(with_policy.prune_policy->max_items, 0u);
  EXPECT_EQ(with_policy.relevance.decay_days, 7.0f);
  EXPECT_EQ(with_policy.relevance.recency_weight, 0.3f);
}
