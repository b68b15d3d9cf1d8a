#pragma once
// The agent-memory settings: the configuration file's `memory` entry.
// Keys: "relevance" {"decayDays", "importanceWeight", "recencyWeight"},
// "maxShortTerm", "maxWorking", "prunePolicy" {"maxAgeDays",
// "minImportanceToKeep", "maxItems"} and "pruneIntervalSecs"; every key is
// optional and takes the default below.
#include <cstdint>
#include <optional>

#include "memory/memory_item.hpp"
#include "platform/json/fwd.hpp"

namespace zuv::memory {

struct MemoryConfig {
  zuv_memory::RelevanceConfig relevance;  // 30 days, 0.7, 0.3
  std::uint64_t max_short_term = 100;
  std::uint64_t max_working = 10;
  std::optional<zuv_memory::PrunePolicy> prune_policy;  // 90 days, 0.5, no cap when given empty
  std::uint64_t prune_interval_secs = 3600;
};

const json::Schema<MemoryConfig>& json_schema(const MemoryConfig*);

}  // namespace zuv::memory
