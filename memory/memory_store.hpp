#pragma once
// The long-term memory store interface. Implementations are shared through
// shared handles and used from any thread; every operation blocks its caller
// until done and reports failure by throwing zuv::Error (message + causes).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_item.hpp"

namespace zuv_memory {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Keeps the item; an item whose id is already stored replaces it.
  virtual void store(MemoryItem item) = 0;
  // Nothing (not an error) for an id that is not stored.
  virtual std::optional<MemoryItem> retrieve(const std::string& id) = 0;
  // At most `limit` items whose content contains the query, ignoring case, best relevance first.
  virtual std::vector<MemoryItem> search(const std::string& query, std::size_t limit) = 0;
  // At most `limit` items carrying at least one of the tags (exact), best relevance first.
  virtual std::vector<MemoryItem> search_by_tags(const std::vector<std::string>& tags, std::size_t limit) = 0;
  // The `limit` newest items, newest first.
  virtual std::vector<MemoryItem> get_recent(std::size_t limit) = 0;
  // At most `limit` items with importance >= min_importance, most important first.
  virtual std::vector<MemoryItem> get_important(float min_importance, std::size_t limit) = 0;
  // Removing an id that is not stored is not an error.
  virtual void delete_item(const std::string& id) = 0;
  virtual void clear() = 0;
  virtual std::uint64_t count() = 0;
  // Removes old unimportant items, then the least relevant beyond the cap; returns how many.
  virtual std::uint64_t prune(const PrunePolicy& policy) = 0;
};

}  // namespace zuv_memory
