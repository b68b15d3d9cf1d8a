#include "memory/memory_item.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/ids.hpp"
#include "platform/text.hpp"

namespace zuv_memory {

namespace {
constexpr const char* kTypeTexts[] = {"episodic", "semantic", "procedural", "working"};
}

const char* memory_type_text(MemoryType t) { return kTypeTexts[static_cast<int>(t)]; }

std::optional<MemoryType> parse_memory_type(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (text == kTypeTexts[i]) return static_cast<MemoryType>(i);
  }
  return std::nullopt;
}

float relevance_score(Timestamp timestamp, float importance, Timestamp now, const RelevanceConfig& config) {
  // Whole seconds of age, truncated toward zero (a future timestamp gives a
  // negative age). The difference is taken in 128 bits: two valid timestamps
  // can lie further apart than one nanosecond count holds.
  const __int128 diff_ns = static_cast<__int128>(now.time_since_epoch().count()) -
                           static_cast<__int128>(timestamp.time_since_epoch().count());
  const auto secs = static_cast<std::int64_t>(diff_ns / 1'000'000'000);
  const float exponent = static_cast<float>(secs) / -86400.0f / config.decay_days;
  const float recency = std::exp(exponent);
  return config.importance_weight * importance + config.recency_weight * recency;
}

MemoryItem MemoryItem::create(std::string content) {
  MemoryItem item;
  item.id = zuv::platform::uuid_v4();
  item.content_lower = zuv::platform::to_lower(content);
  item.content = std::move(content);
  item.timestamp = zuv::platform::now_utc();
  return item;
}

MemoryItem MemoryItem::with_importance(float value) && {
  // std::clamp would keep a NaN; the comparisons below do too, which is what a raw field allows anyway.
  if (value < 0.0f) value = 0.0f;
  if (value > 1.0f) value = 1.0f;
  importance = value;
  return std::move(*this);
}

MemoryItem MemoryItem::with_tag(std::string tag) && {
  tags.push_back(std::move(tag));
  return std::move(*this);
}

MemoryItem MemoryItem::with_metadata(std::string key, std::string value) && {
  metadata[std::move(key)] = std::move(value);
  return std::move(*this);
}

float MemoryItem::relevance_score() const { return relevance_score_at(zuv::platform::now_utc()); }

float MemoryItem::relevance_score_at(Timestamp now, const RelevanceConfig& config) const {
  return zuv_memory::relevance_score(timestamp, importance, now, config);
}

IndexEntry IndexEntry::from_item(const MemoryItem& item) {
  IndexEntry e;
  e.id = item.id;
  e.content_lower = zuv::platform::to_lower(item.content);
  e.tags = item.tags;
  e.importance = item.importance;
  e.timestamp = item.timestamp;
  e.memory_type = item.memory_type;
  return e;
}

}  // namespace zuv_memory
