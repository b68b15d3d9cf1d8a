#include "memory/memory_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace zuv_memory {

using Json = nlohmann::ordered_json;
using zuv::Error;

namespace {

// Builds a value like nlohmann's DOM parser but refuses an object key given twice.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  Json result;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    Json* obj = place(Json::object());
    stack_.push_back(obj);
    return true;
  }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) throw Error(fmt::format("duplicate field `{}`", k));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* arr = place(Json::array());
    stack_.push_back(arr);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    throw Error(ex.what());
  }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  std::vector<Json*> stack_;
  std::string pending_key_;
};

Json parse_strict(std::string_view text) {
  StrictSax sax;
  Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  return std::move(sax.result);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void type_error(const Json& v, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

const Json& require(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(fmt::format("missing field `{}`", key));
  return *it;
}

std::string read_string(const Json& v) {
  if (!v.is_string()) type_error(v, "a string");
  return v.get<std::string>();
}

float read_f32(const Json& v) {
  if (!v.is_number()) type_error(v, "f32");
  return static_cast<float>(v.get<double>());
}

std::uint32_t read_u32(const Json& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      throw Error(fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) throw Error(fmt::format("invalid value: {}, expected u32", describe(v)));
  type_error(v, "u32");
}

Timestamp read_time(const Json& v) {
  return zuv::platform::parse_rfc3339(read_string(v));
}

std::vector<std::string> read_strings(const Json& v) {
  if (!v.is_array()) type_error(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_string(e));
  return out;
}

MemoryType read_type(const Json& v) {
  auto t = parse_memory_type(read_string(v));
  if (!t) {
    throw Error(fmt::format(
        "unknown variant `{}`, expected one of `episodic`, `semantic`, `procedural`, `working`",
        v.get<std::string>()));
  }
  return *t;
}

// The shortest decimal that reads back to the same float, held as the double
// nearest to it, so the JSON writer prints that same decimal.
Json f32_value(float f) {
  if (!std::isfinite(f)) return Json(nullptr);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  *res.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

}  // namespace

Json item_to_value(const MemoryItem& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["content"] = item.content;
  j["timestamp"] = zuv::platform::format_rfc3339(item.timestamp);
  j["importance"] = f32_value(item.importance);
  j["tags"] = item.tags;
  j["memory_type"] = memory_type_text(item.memory_type);
  Json meta = Json::object();
  for (const auto& [k, v] : item.metadata) meta[k] = v;
  j["metadata"] = std::move(meta);
  j["access_count"] = item.access_count;
  j["last_accessed"] = item.last_accessed ? Json(zuv::platform::format_rfc3339(*item.last_accessed)) : Json(nullptr);
  return j;
}

std::string item_to_pretty_json(const MemoryItem& item) { return item_to_value(item).dump(2); }
std::string item_to_json(const MemoryItem& item) { return item_to_value(item).dump(); }

MemoryItem item_from_value(const Json& v) {
  if (!v.is_object()) type_error(v, "struct MemoryItem");
  MemoryItem item;
  item.id = read_string(require(v, "id"));
  item.content = read_string(require(v, "content"));
  item.timestamp = read_time(require(v, "timestamp"));
  item.importance = read_f32(require(v, "importance"));
  item.tags = read_strings(require(v, "tags"));
  item.memory_type = read_type(require(v, "memory_type"));
  const Json& meta = require(v, "metadata");
  if (!meta.is_object()) type_error(meta, "a map");
  for (const auto& [k, val] : meta.items()) item.metadata[k] = read_string(val);
  item.access_count = read_u32(require(v, "access_count"));
  if (auto it = v.find("last_accessed"); it != v.end() && !it->is_null()) item.last_accessed = read_time(*it);
  return item;
}

MemoryItem item_from_json(std::string_view text) { return item_from_value(parse_strict(text)); }

Json index_entry_to_value(const IndexEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["content_lower"] = e.content_lower;
  j["tags"] = e.tags;
  j["importance"] = f32_value(e.importance);
  j["timestamp"] = zuv::platform::format_rfc3339(e.timestamp);
  j["memory_type"] = memory_type_text(e.memory_type);
  return j;
}

std::string index_to_json(const std::vector<IndexEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(index_entry_to_value(e));
  return arr.dump();
}

std::vector<IndexEntry> index_from_json(std::string_view text) {
  Json v = parse_strict(text);
  if (!v.is_array()) type_error(v, "a sequence");
  std::vector<IndexEntry> out;
  out.reserve(v.size());
  for (const auto& row : v) {
    if (!row.is_object()) type_error(row, "struct IndexEntry");
    IndexEntry e;
    e.id = read_string(require(row, "id"));
    e.content_lower = read_string(require(row, "content_lower"));
    e.tags = read_strings(require(row, "tags"));
    e.importance = read_f32(require(row, "importance"));
    e.timestamp = read_time(require(row, "timestamp"));
    e.memory_type = read_type(require(row, "memory_type"));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zuv_memory
