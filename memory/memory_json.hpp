#pragma once
// JSON forms of memory items and index rows. Items keep the declared key
// order; timestamps are RFC 3339 in UTC; importance is written as the shortest
// decimal that reads back to the same 32-bit float.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/memory_item.hpp"

namespace zuv_memory {

// The item as a JSON object with its nine keys in declaration order.
nlohmann::ordered_json item_to_value(const MemoryItem& item);
// Two-space pretty form, no final newline (the item file).
std::string item_to_pretty_json(const MemoryItem& item);
// Compact form.
std::string item_to_json(const MemoryItem& item);

// Strict read: the eight keys other than "last_accessed" are required, unknown
// keys are skipped, a repeated key is an error. content_lower stays empty.
// Throws zuv::Error with the reader's message.
MemoryItem item_from_json(std::string_view text);
MemoryItem item_from_value(const nlohmann::ordered_json& value);

nlohmann::ordered_json index_entry_to_value(const IndexEntry& entry);
// The index file: a compact JSON array of rows ("[]" when empty).
std::string index_to_json(const std::vector<IndexEntry>& entries);
// Throws zuv::Error when the text is not an array of valid rows.
std::vector<IndexEntry> index_from_json(std::string_view text);

}  // namespace zuv_memory
