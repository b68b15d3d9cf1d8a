/*
 * Maps the memory settings between JSON and their structs. One record describes the whole entry
 * and reaches the two nested library structs through small codecs, which forward to records of
 * their own. Each record is a function-local static, built once on first use and then shared by
 * reference.
 */
#include "agent_memory/config.hpp"

#include "platform/json/json.hpp"

namespace zuv::memory {

namespace {

using zuv_memory::PrunePolicy;
using zuv_memory::RelevanceConfig;

// The camelCase names are the keys users write in the configuration, so renaming one breaks
// existing files, while renaming the C++ member doesn't.
const json::Record<RelevanceConfig>& relevance_record() {
  static const auto s = json::Record<RelevanceConfig>("RelevanceConfig")
                            .field("decayDays", &RelevanceConfig::decay_days)
                            .field("importanceWeight", &RelevanceConfig::importance_weight)
                            .field("recencyWeight", &RelevanceConfig::recency_weight);
  return s;
}

// Describes the policy's fields only; whether a policy is present at all is decided by the
// optional member of MemoryConfig.
const json::Record<PrunePolicy>& prune_record() {
  static const auto s = json::Record<PrunePolicy>("PrunePolicy")
                            .field("maxAgeDays", &PrunePolicy::max_age_days)
                            .field("minImportanceToKeep", &PrunePolicy::min_importance_to_keep)
                            .field("maxItems", &PrunePolicy::max_items);
  return s;
}

// The two records belong to the memory library; their configuration keys
// are read here.
struct RelevanceCodec {
  using type = RelevanceConfig;
  static void write(json::Writer& w, const type& v) { relevance_record().write(w, v); }
  static void read(json::Source& s, type& v) { relevance_record().read(s, v); }
};

// Gives json::via the type and the write and read pair it is handed for prunePolicy, so that the
// library's struct needs no schema of its own.
struct PruneCodec {
  using type = PrunePolicy;
  static void write(json::Writer& w, const type& v) { prune_record().write(w, v); }
  static void read(json::Source& s, type& v) { prune_record().read(s, v); }
};

}  // namespace

// No field is marked required here, unlike in the MemoryStats schema. The pointer argument only
// selects the overload.
const json::Schema<MemoryConfig>& json_schema(const MemoryConfig*) {
  using M = MemoryConfig;
  static const auto s = json::Record<M>("MemoryConfig")
                            .field("relevance", &M::relevance, json::via<RelevanceCodec>)
                            .field("maxShortTerm", &M::max_short_term, json::via<json::Usize>)
                            .field("maxWorking", &M::max_working, json::via<json::Usize>)
                            .field("prunePolicy", &M::prune_policy, json::via<PruneCodec>)
                            .field("pruneIntervalSecs", &M::prune_interval_secs);
  return s;
}

}  // namespace zuv::memory
