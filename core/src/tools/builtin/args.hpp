#pragma once
// Lenient argument reading shared by the built-in tools: a key of the wrong
// JSON type counts as absent, so its default applies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace zuv::tools::builtin {

// The argument when it is a JSON string, else null.
const std::string* string_arg(const Value& arguments, std::string_view key);
// The argument when it is a JSON integer from 0 up to the largest unsigned
// 64-bit value (no fraction, no exponent), else nullopt.
std::optional<std::uint64_t> unsigned_arg(const Value& arguments, std::string_view key);
// True only for the JSON value true.
bool true_arg(const Value& arguments, std::string_view key);

// "{key} parameter is required"
std::string required_message(std::string_view key);

// A schema property: {"type": type, "description": description}.
Value property(std::string_view type, std::string_view description);

}  // namespace zuv::tools::builtin
