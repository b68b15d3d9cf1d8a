#pragma once
// A session's memory in three tiers: the long-term store, a bounded
// short-term queue of the latest memories kept in process, and a working
// list. Turns run outcomes into memories and recalls them.
//
// Module agent_memory: a session's three-tier memory over the memory library, and its settings.
// May use: memory, platform and common.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_item.hpp"
#include "memory/memory_store.hpp"
#include "agent_memory/config.hpp"
#include "platform/json/fwd.hpp"
#include "platform/rwlock.hpp"

namespace zuv::memory {

using zuv_memory::MemoryItem;
using zuv_memory::MemoryStore;

struct MemoryStats {
  std::uint64_t long_term_count = 0;
  std::uint64_t short_term_count = 0;
  std::uint64_t working_count = 0;
};

const json::Schema<MemoryStats>& json_schema(const MemoryStats*);

// Every operation that reaches the store rethrows the store's error unchanged.
class AgentMemory {
 public:
  // Starts the prune task when the config carries a prune policy: it prunes the
  // store at once and then every prune_interval_secs (held between one second
  // and a century), for the life of the process, logging failures as warnings.
  static std::shared_ptr<AgentMemory> with_config(std::shared_ptr<MemoryStore> store, const MemoryConfig& config);

  // Stores the item, then appends it to the short-term queue, dropping the
  // oldest beyond the bound. A failed store leaves the queue untouched.
  void remember(MemoryItem item);
  void remember_success(const std::string& prompt, const std::vector<std::string>& tools, const std::string& result);
  void remember_failure(const std::string& prompt, const std::string& error, const std::vector<std::string>& tools);

  std::vector<MemoryItem> recall_similar(const std::string& query, std::size_t limit);
  std::vector<MemoryItem> recall_by_tags(const std::vector<std::string>& tags, std::size_t limit);
  std::vector<MemoryItem> get_recent(std::size_t limit);

  std::vector<MemoryItem> get_working() const;
  void clear_working();
  // Oldest first.
  std::vector<MemoryItem> get_short_term() const;
  void clear_short_term();

  MemoryStats stats();

  const std::shared_ptr<MemoryStore>& store() const { return store_; }
  std::size_t max_short_term() const { return max_short_term_; }
  std::size_t max_working() const { return max_working_; }
  const zuv_memory::RelevanceConfig& relevance() const { return relevance_; }

  struct Private;
  AgentMemory(Private, std::shared_ptr<MemoryStore> store, const MemoryConfig& config);

 private:
  std::shared_ptr<MemoryStore> store_;  // the caller's, and the prune task's for the life of the process
  platform::RwLock<std::deque<MemoryItem>> short_term_;
  platform::RwLock<std::vector<MemoryItem>> working_;
  std::size_t max_short_term_;
  std::size_t max_working_;
  zuv_memory::RelevanceConfig relevance_;
};

}  // namespace zuv::memory
