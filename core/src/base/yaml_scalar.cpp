/*
 * Classifies a plain YAML scalar by its spelling alone, without converting it to a value.
 * resolve() tries null, boolean, integer and float in turn and falls back to text, so a word with
 * unusual capitals such as "nULL" stays text.
 */
#include "base/yaml_scalar.hpp"

#include <cctype>

namespace zuv::yaml_scalar {

namespace {

bool all_of(std::string_view s, int (*pred)(int)) {
  // Without this, a lone "+" would count as an integer once its sign is removed.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string_view unsigned_part(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

}  // namespace

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_bool_word(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool looks_integer(std::string_view s) {
  // A bare "0x" fails the size test and then the decimal test. No sign is allowed before a prefix,
  // so "-0x1F" is text.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), isxdigit);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), [](int c) { return c >= '0' && c <= '7' ? 1 : 0; });
  return all_of(unsigned_part(s), isdigit);
}

bool looks_float(std::string_view s) {
  const std::string_view u = unsigned_part(s);
  // Infinity may carry a sign but .nan may not: it is compared with s, so "-.nan" is text.
  if (u == ".inf" || u == ".Inf" || u == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  bool digits = false, dot = false, exp = false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      if (i + 1 < u.size() && (u[i + 1] == '-' || u[i + 1] == '+')) ++i;
      // An exponent needs a digit after it: "1e" and "1e+" are rejected, "1e+5" passes.
      if (i + 1 >= u.size()) return false;
    } else {
      return false;
    }
  }
  return digits && (dot || exp);
}

Plain resolve(std::string_view s) {
  if (s.empty() || is_null_word(s)) return Plain::Null;
  if (is_bool_word(s)) return Plain::Bool;
  if (looks_integer(s)) return Plain::Integer;
  if (looks_float(s)) return Plain::Float;
  return Plain::Text;
}

}  // namespace zuv::yaml_scalar
