#pragma once
// JSON forms of memory items and index rows. Items keep the declared key
// order; timestamps are RFC 3339 in UTC; importance is written as the shortest
// decimal that reads back to the same 32-bit float.
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_item.hpp"
#include "platform/json/fwd.hpp"

namespace zuv_memory {

const zuv::json::EnumNames<MemoryType>& json_enum_names(const MemoryType*);
// content_lower is not part of an item's JSON form.
const zuv::json::Schema<MemoryItem>& json_schema(const MemoryItem*);
const zuv::json::Schema<IndexEntry>& json_schema(const IndexEntry*);

// Two-space pretty form, no final newline (the item file).
std::string item_to_pretty_json(const MemoryItem& item);
// Compact form.
std::string item_to_json(const MemoryItem& item);

// Strict read: the eight keys other than "last_accessed" are required, unknown
// keys are skipped, a repeated key is an error. content_lower stays empty.
// Throws zuv::json::JsonError (a zuv::Error) with the reader's message.
MemoryItem item_from_json(std::string_view text);

// The index file: a compact JSON array of rows ("[]" when empty).
std::string index_to_json(const std::vector<IndexEntry>& entries);
// Throws zuv::json::JsonError when the text is not an array of valid rows.
std::vector<IndexEntry> index_from_json(std::string_view text);

}  // namespace zuv_memory
