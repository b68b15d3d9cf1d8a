/*
 * Binds memory items, index rows and the memory kind to the JSON library through one table of
 * texts and two field lists, which the conversion functions at the end rely on for writing and
 * reading alike. Renaming a required key therefore changes new output and also makes text written
 * earlier fail to read.
 */
#include "memory/memory_json.hpp"

#include "platform/json/json.hpp"
#include "platform/json/rfc3339.hpp"
#include "platform/time.hpp"

namespace zuv_memory {

namespace json = zuv::json;

// The unnamed pointer only selects the overload by its type; its value is never used, so null will
// do.
const json::EnumNames<MemoryType>& json_enum_names(const MemoryType*) {
  // These texts repeat those of memory_type_text, so a new or renamed kind has to be changed in
  // both places.
  static const json::EnumNames<MemoryType> names{{{MemoryType::Episodic, "episodic"},
                                                  {MemoryType::Semantic, "semantic"},
                                                  {MemoryType::Procedural, "procedural"},
                                                  {MemoryType::Working, "working"}}};
  return names;
}

const json::Schema<MemoryItem>& json_schema(const MemoryItem*) {
  using M = MemoryItem;
  // Built on the first call, which the language makes thread-safe, and kept until exit, so the
  // returned reference stays valid.
  static const auto s = json::Record<M>("MemoryItem")
                            .field("id", &M::id, json::required)
                            .field("content", &M::content, json::required)
                            .field("timestamp", &M::timestamp, json::via<json::Rfc3339>, json::required)
                            .field("importance", &M::importance, json::required)
                            .field("tags", &M::tags, json::required)
                            .field("memory_type", &M::memory_type, json::required)
                            .field("metadata", &M::metadata, json::required)
                            .field("access_count", &M::access_count, json::required)
                            .field("last_accessed", &M::last_accessed, json::via<json::Rfc3339>);
  return s;
}

const json::Schema<IndexEntry>& json_schema(const IndexEntry*) {
  using E = IndexEntry;
  // Unlike an item, a row does carry content_lower, so a row read back has its lower-cased text
  // without the item's content.
  static const auto s = json::Record<E>("IndexEntry")
                            .field("id", &E::id, json::required)
                            .field("content_lower", &E::content_lower, json::required)
                            .field("tags", &E::tags, json::required)
                            .field("importance", &E::importance, json::required)
                            .field("timestamp", &E::timestamp, json::via<json::Rfc3339>, json::required)
                            .field("memory_type", &E::memory_type, json::required);
  return s;
}

std::string item_to_pretty_json(const MemoryItem& item) { return json::to_string_pretty(item); }
std::string item_to_json(const MemoryItem& item) { return json::to_string(item); }
// An item read here has an empty content_lower; IndexEntry::from_item doesn't depend on it, as it
// lower-cases content itself.
MemoryItem item_from_json(std::string_view text) { return json::from_str<MemoryItem>(text); }

std::string index_to_json(const std::vector<IndexEntry>& entries) { return json::to_string(entries); }
std::vector<IndexEntry> index_from_json(std::string_view text) {
  return json::from_str<std::vector<IndexEntry>>(text);
}

}  // namespace zuv_memory
