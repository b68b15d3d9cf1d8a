/*
 * Builds the wording of JSON errors and throws nothing itself: the functions return strings that
 * the reading code passes to fail(). A message is put together from two halves, a found_ text
 * describing the value that was met and the caller's expected text, while unknown_variant gets its
 * list of names from one_of.
 */
#include "platform/json/error.hpp"

#include <fmt/format.h>

#include "platform/json/number.hpp"

namespace zuv::json {

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::uint64_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string one_of(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

std::string found_null() { return "null"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_float(double v) {
  std::string s = "floating point `";
  // NaN is the one value unequal to itself. Non-finite values are handled before append_f64, whose
  // digit layout assumes a finite number and would turn "inf" into "i.nf".
  if (v != v) s += "NaN";
  else if (v == 1.0 / 0.0) s += "inf";
  else if (v == -1.0 / 0.0) s += "-inf";
  else append_f64(s, v);
  s += '`';
  return s;
}

namespace {
// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Input here is always valid UTF-8 (strings the reader already checked).
char32_t next_cp(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the sequence length.
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence that would run past the end counts as a single byte, so the loop below stays within
  // s and i still advances.
  if (i + static_cast<std::size_t>(n) > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 * 64 + 0x29 gives
  // 0xE9.
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return cp;
}
}  // namespace

std::string found_string(std::string_view s) {
  // Debug-style quoting: quotes, backslashes and control characters escaped.
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    // next_cp moves i, so the start is kept to copy the character's original bytes in the default
    // case.
    std::size_t start = i;
    char32_t cp = next_cp(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace zuv::json
