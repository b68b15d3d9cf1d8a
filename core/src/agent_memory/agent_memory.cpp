/*
 * Puts each memory in the long-term store and then in a bounded queue held in process, and answers
 * recalls from the store alone. The two outcome methods build a tagged item and hand it to
 * remember, the one path that writes to both tiers. The queue and the working list each have their
 * own read-write lock, while calls to the store are made with neither held. When the settings
 * carry a prune policy, a repeating timer also shares ownership of the store and prunes it on pool
 * threads.
 */
#include "agent_memory/agent_memory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace zuv::memory {

namespace {

constexpr std::string_view kLogTarget = "zuv::memory";

// The separator goes only between parts: {"a", "b"} with ", " gives "a, b", and an empty list
// gives empty text.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Takes shared ownership of the store, so pruning goes on even after the AgentMemory that started
// it is gone.
void start_prune_task(std::shared_ptr<MemoryStore> store, zuv_memory::PrunePolicy policy, std::uint64_t secs) {
  // A zero period would spin; one second is the shortest interval honoured.
  // The timer counts in nanoseconds, so a period beyond a century (which no
  // process outlives) is held at one.
  constexpr std::uint64_t kLongestSecs = 100ull * 365 * 24 * 3600;
  // A setting of 0 becomes 1 second. The upper bound is 3,153,600,000 seconds, about 3.15e18 ns,
  // which still fits the signed 64-bit limit of about 9.22e18.
  const auto period = std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, 1, kLongestSecs)));
  // Each tick hands one prune to the pool; a tick that finds the last prune
  // still running is skipped.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  platform::Timer::get()
      .every(period,
             [store = std::move(store), policy, busy] {
               // exchange sets the flag and returns its former value in one step, so two ticks
               // can't both see it clear and start overlapping prunes.
               if (busy->exchange(true)) return true;
               platform::spawn_detached([store, policy, busy] {
                 // Clears the flag however the task ends, an exception included; otherwise one
                 // failed prune would make later ticks skip for good. The reference stays valid
                 // because the task's lambda holds its own busy pointer.
                 struct Done {
                   std::atomic<bool>& flag;
                   ~Done() { flag.store(false); }
                 } done{*busy};
                 try {
                   store->prune(policy);
                 } catch (const std::exception& e) {
                   platform::log::warn(kLogTarget, fmt::format("memory prune failed: {}", e.what()));
                 }
               });
               return true;
             })
      .detach();
}

}  // namespace

// The pointer argument only selects the overload and is not read. The schema is built on first use
// and lives as long as the process, so the reference may be kept.
const json::Schema<MemoryStats>& json_schema(const MemoryStats*) {
  static const auto s = json::Record<MemoryStats>("MemoryStats")
                            .field("long_term_count", &MemoryStats::long_term_count, json::required)
                            .field("short_term_count", &MemoryStats::short_term_count, json::required)
                            .field("working_count", &MemoryStats::working_count, json::required);
  return s;
}

// Defined only here: make_shared needs a public constructor, and this tag keeps code outside this
// file from calling it, leaving with_config as the way in.
struct AgentMemory::Private {};

AgentMemory::AgentMemory(Private, std::shared_ptr<MemoryStore> store, const MemoryConfig& config)
    : store_(std::move(store)),
      max_short_term_(static_cast<std::size_t>(config.max_short_term)),
      max_working_(static_cast<std::size_t>(config.max_working)),
      relevance_(config.relevance) {}

std::shared_ptr<AgentMemory> AgentMemory::with_config(std::shared_ptr<MemoryStore> store, const MemoryConfig& config) {
  // The prune task must get its copy of the pointer before the next line moves it away; the other
  // way round it would hold null.
  if (config.prune_policy) start_prune_task(store, *config.prune_policy, config.prune_interval_secs);
  return std::make_shared<AgentMemory>(Private{}, std::move(store), config);
}

// The store gets the item first, while it is still whole, and the queue then takes it by move.
// Only the queue update is under the lock, so a slow store doesn't hold up readers of the queue.
void AgentMemory::remember(MemoryItem item) {
  store_->store(item);
  auto q = write_or_recover(short_term_);
  q->push_back(std::move(item));
  // One push needs at most one pop to restore the bound. With a bound of 100, the 101st item
  // evicts the first; with 0, the new item itself goes at once.
  if (q->size() > max_short_term_) q->pop_front();
}

// The tools are joined twice: "a, b" in the readable text and "a,b" in the metadata. The
// importance of 0.8 is repeated in the event that the agent loop sends after this call, so change
// both together.
void AgentMemory::remember_success(const std::string& prompt, const std::vector<std::string>& tools,
                                   const std::string& result) {
  auto item = MemoryItem::create(fmt::format("Success: {}\nTools: {}\nResult: {}", prompt, join(tools, ", "), result))
                  .with_importance(0.8f)
                  .with_tag("success")
                  .with_tag("pattern")
                  .with_metadata("prompt", prompt)
                  .with_metadata("tools", join(tools, ","));
  item.memory_type = zuv_memory::MemoryType::Procedural;
  remember(std::move(item));
}

// Ranks above a success (0.9 against 0.8). The agent loop's memory event repeats this figure too.
void AgentMemory::remember_failure(const std::string& prompt, const std::string& error,
                                   const std::vector<std::string>& tools) {
  auto item =
      MemoryItem::create(fmt::format("Failure: {}\nError: {}\nAttempted tools: {}", prompt, error, join(tools, ", ")))
          .with_importance(0.9f)
          .with_tag("failure")
          .with_tag("avoid")
          .with_metadata("prompt", prompt)
          .with_metadata("error", error);
  item.memory_type = zuv_memory::MemoryType::Episodic;
  remember(std::move(item));
}

std::vector<MemoryItem> AgentMemory::recall_similar(const std::string& query, std::size_t limit) {
  return store_->search(query, limit);
}

std::vector<MemoryItem> AgentMemory::recall_by_tags(const std::vector<std::string>& tags, std::size_t limit) {
  return store_->search_by_tags(tags, limit);
}

std::vector<MemoryItem> AgentMemory::get_recent(std::size_t limit) { return store_->get_recent(limit); }

// The lock guard is a temporary that lasts to the end of the statement, so the copy is complete
// before the lock is released.
std::vector<MemoryItem> AgentMemory::get_working() const { return *read_or_recover(working_); }

void AgentMemory::clear_working() { write_or_recover(working_)->clear(); }

std::vector<MemoryItem> AgentMemory::get_short_term() const {
  auto q = read_or_recover(short_term_);
  return {q->begin(), q->end()};
}

void AgentMemory::clear_short_term() { write_or_recover(short_term_)->clear(); }

// The store is counted before the locks are taken, so its figure may be slightly older than the
// other two. Those are read with both locks held and belong to the same moment.
MemoryStats AgentMemory::stats() {
  MemoryStats s;
  s.long_term_count = store_->count();
  auto q = read_or_recover(short_term_);
  auto w = read_or_recover(working_);
  s.short_term_count = q->size();
  s.working_count = w->size();
  return s;
}

}  // namespace zuv::memory
