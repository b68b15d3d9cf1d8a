#pragma once
// One long-term memory, its kind, the compact index row a store keeps for it,
// and the relevance score by which memories compete.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"

namespace zuv_memory {

using Timestamp = zuv::platform::SystemTime;

enum class MemoryType { Episodic, Semantic, Procedural, Working };

// "episodic", "semantic", "procedural", "working".
const char* memory_type_text(MemoryType t);
// Exact, case-sensitive match of the four texts.
std::optional<MemoryType> parse_memory_type(std::string_view text);

struct RelevanceConfig {
  float decay_days = 30.0f;
  float importance_weight = 0.7f;
  float recency_weight = 0.3f;
};

struct PrunePolicy {
  std::uint32_t max_age_days = 90;
  float min_importance_to_keep = 0.5f;
  std::uint64_t max_items = 0;  // 0: no cap
};

// Score of a memory made at `timestamp` with `importance`, seen at `now`.
// All arithmetic is in 32-bit floats: recency = exp(-(whole seconds of age) / 86400 / decay_days).
float relevance_score(Timestamp timestamp, float importance, Timestamp now,
                      const RelevanceConfig& config = {});

struct MemoryItem {
  std::string id;
  std::string content;
  Timestamp timestamp{};
  float importance = 0.5f;
  std::vector<std::string> tags;
  MemoryType memory_type = MemoryType::Episodic;
  std::map<std::string, std::string> metadata;
  std::uint32_t access_count = 0;
  std::optional<Timestamp> last_accessed;
  // Lower-cased content, kept in memory only (never serialized).
  std::string content_lower;

  // A fresh item: random UUID, current time, importance 0.5, episodic.
  static MemoryItem create(std::string content);

  // Builders that take the item and give it back changed, so calls chain.
  MemoryItem with_importance(float value) &&;  // clamped to [0, 1]
  MemoryItem with_tag(std::string tag) &&;
  MemoryItem with_metadata(std::string key, std::string value) &&;

  // Score at the current time with the default relevance settings.
  float relevance_score() const;
  float relevance_score_at(Timestamp now, const RelevanceConfig& config = {}) const;
};

// The per-item row of a store's index.
struct IndexEntry {
  std::string id;
  std::string content_lower;
  std::vector<std::string> tags;
  float importance = 0.0f;
  Timestamp timestamp{};
  MemoryType memory_type = MemoryType::Episodic;

  // content_lower is lower-cased afresh from the item's content.
  static IndexEntry from_item(const MemoryItem& item);
};

}  // namespace zuv_memory
