/*
 * Reads tool arguments out of a JSON value and turns bad input into failed tool outputs instead of
 * exceptions. The typed readers all go through one lookup and then test the JSON type, so a
 * missing key and a wrongly typed one look alike to the caller. The file helpers build on each
 * other: a path is resolved first, then read, and the first failure ends the chain. Further
 * helpers assemble the schema pieces that tools publish for their arguments.
 */
#include "tools/builtin/args.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text.hpp"
#include "tools/atomic_write.hpp"

namespace zuv::tools::builtin {

namespace {
// Arguments that are not an object, such as null or an array, behave as if every key were absent.
// The pointer refers into `arguments` and is valid only while that value lives unchanged.
const Value* find(const Value& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}
}  // namespace

// Returns a pointer into `arguments` rather than a copy, so it must not outlive them. An empty
// string is still present: it gives a non-null pointer.
const std::string* string_arg(const Value& arguments, std::string_view key) {
  const Value* v = find(arguments, key);
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

std::optional<std::uint64_t> unsigned_arg(const Value& arguments, std::string_view key) {
  const Value* v = find(arguments, key);
  if (!v) return std::nullopt;
  // Parsed non-negative integers are stored unsigned; values built in code
  // may hold a signed integer that is not negative.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Signed 7 becomes 7 and signed -1 falls through to nullopt. A float such as 5.0 matches neither
  // integer test and is also refused.
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

bool true_arg(const Value& arguments, std::string_view key) {
  const Value* v = find(arguments, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool bool_arg(const Value& arguments, std::string_view key, bool fallback) {
  const Value* v = find(arguments, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string required_message(std::string_view key) {
  std::string out(key);
  out += " parameter is required";
  return out;
}

std::optional<ToolOutput> refuse_nul(std::string_view key, const std::string* value) {
  if (!value) return std::nullopt;
  if (auto refusal = platform::nul_refusal(key, *value)) return ToolOutput::error(std::move(*refusal));
  return std::nullopt;
}

Value property(std::string_view type, std::string_view description) {
  return Value{{"type", type}, {"description", description}};
}

Value arguments_schema(Value properties, std::initializer_list<std::string_view> required, Value examples) {
  // Starts as an explicit array so that a tool without required arguments publishes [] and not
  // null.
  Value names = Value::array();
  for (std::string_view name : required) names.push_back(name);
  return Value{{"type", "object"},
               {"additionalProperties", false},
               {"properties", std::move(properties)},
               {"required", std::move(names)},
               {"examples", std::move(examples)}};
}

ArgPath resolve_file_arg(const ToolContext& context, const std::string& file_path) {
  ArgPath out;
  try {
    out.path = context.resolve_path(file_path);
  } catch (const Error& e) {
    out.failure = ToolOutput::error("Failed to resolve path: " + e.message());
  }
  return out;
}

ArgFile read_file_arg(const ToolContext& context, const std::string& file_path) {
  ArgFile out;
  ArgPath resolved = resolve_file_arg(context, file_path);
  out.path = std::move(resolved.path);
  // Moves the failure across and tests in one step whether it holds one. A failed resolve returns
  // here, before any read, with empty text.
  if ((out.failure = std::move(resolved.failure))) return out;
  try {
    out.text = read_file_text(out.path);
  } catch (const Error& e) {
    out.failure = ToolOutput::error(fmt::format("Failed to read file {}: {}", out.path.string(), e.message()));
  }
  return out;
}

}  // namespace zuv::tools::builtin
