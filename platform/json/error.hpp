#pragma once
// The JSON reader's error and the texts it is made of. The texts follow one
// fixed vocabulary that stored data and error messages elsewhere rely on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zuv::json {

// A failed read (or, rarely, write). message() is the whole text, including
// " at line L column C" when JSON text was being read; it is what
// CodeError::serialization takes. Its kind is Serialization.
class JsonError : public zuv::Error {
 public:
  explicit JsonError(std::string message) : zuv::Error(ErrorKind::Serialization, std::move(message)) {}
};

// "missing field `x`"
std::string missing_field(std::string_view key);
// "duplicate field `x`"
std::string duplicate_field(std::string_view key);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::uint64_t n, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" (see one_of)
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no variants" for none
std::string one_of(const std::vector<std::string_view>& names);

// How the "found" part of invalid type/value texts shows a value.
std::string found_null();
std::string found_bool(bool b);
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);  // string "..." with debug escapes
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }

}  // namespace zuv::json
