#pragma once
// Lenient argument reading shared by the built-in tools: a key of the wrong
// JSON type counts as absent, so its default applies. Also the reading of the
// file that a path argument names, for the tools that change a file in place.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

// The argument when it is a JSON string, else null.
const std::string* string_arg(const Value& arguments, std::string_view key);
// The argument when it is a JSON integer from 0 up to the largest unsigned
// 64-bit value (no fraction, no exponent), else nullopt.
std::optional<std::uint64_t> unsigned_arg(const Value& arguments, std::string_view key);
// True only for the JSON value true.
bool true_arg(const Value& arguments, std::string_view key);
// The argument when it is a JSON boolean, else the fallback.
bool bool_arg(const Value& arguments, std::string_view key, bool fallback);

// "{key} parameter is required"
std::string required_message(std::string_view key);

// A path or command argument holding a NUL: the system would act on the text
// before it. Then the failed output "{key} must not contain NUL characters";
// none for a clean or absent (null) value.
std::optional<ToolOutput> refuse_nul(std::string_view key, const std::string* value);

// A schema property: {"type": type, "description": description}.
Value property(std::string_view type, std::string_view description);

// A tool's argument schema: an object of these properties and no others,
// those named in `required`, and example calls.
Value arguments_schema(Value properties, std::initializer_list<std::string_view> required, Value examples);

// The file named by a path argument, resolved in the workspace (it must
// exist). On failure `failure` holds the failed output "Failed to resolve path: {}".
struct ArgPath {
  std::filesystem::path path;
  std::optional<ToolOutput> failure;
};
ArgPath resolve_file_arg(const ToolContext& context, const std::string& file_path);

// The file named by a path argument: resolved as above and read as
// UTF-8 text. On failure `failure` holds the tool's failed output,
// "Failed to resolve path: {}" or "Failed to read file {path}: {}".
struct ArgFile {
  std::filesystem::path path;
  std::string text;
  std::optional<ToolOutput> failure;
};
ArgFile read_file_arg(const ToolContext& context, const std::string& file_path);

}  // namespace zuv::tools::builtin
