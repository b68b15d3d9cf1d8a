#pragma once
// What a plain (unquoted, untagged) YAML scalar means under YAML's core
// schema: null, a boolean, an integer, a floating-point number or text. The
// strict readers of agent definitions and permission policies use it to tell
// text from the other scalar types, which yaml-cpp keeps as text alike.
#include <string_view>

namespace zuv::yaml_scalar {

enum class Plain { Null, Bool, Integer, Float, Text };

// "~", "null", "Null", "NULL" (the empty scalar is null as well).
bool is_null_word(std::string_view s);
// true or false in lower case, capitalised or upper case.
bool is_bool_word(std::string_view s);
// Decimal with an optional sign, 0x hexadecimal and 0o octal.
bool looks_integer(std::string_view s);
// Decimal fractions and exponents with an optional sign, .inf and .nan.
bool looks_float(std::string_view s);

Plain resolve(std::string_view s);

}  // namespace zuv::yaml_scalar
