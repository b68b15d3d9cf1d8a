/*
 * Out-of-line readers shared by the codec templates, plus the UTF-8 check for paths. Each reader
 * peeks at the kind first, so a wrong value fails with the caller's expected name before anything
 * is consumed. Integers are range-checked here at 64 bits, which lets the codecs narrow the result
 * without losing bits.
 */
#include "platform/json/codec.hpp"

#include "platform/json/utf8.hpp"

namespace zuv::json::detail {

std::uint64_t read_unsigned(Source& s, std::uint64_t max, std::string_view name) {
  if (s.peek() != Kind::Number) s.fail_invalid_type(name);
  Number n = s.read_number();
  switch (n.type) {
    case Number::Type::Unsigned:
      // For a u8 field max is 255, so 300 fails as "invalid value: integer `300`, expected u8".
      if (n.u > max) s.fail(invalid_value(found_unsigned(n.u), name));
      return n.u;
    // fail() never returns, but GCC does not take [[noreturn]] from a virtual call.
    case Number::Type::Signed: s.fail(invalid_value(found_signed(n.i), name)); break;
    case Number::Type::Float: s.fail(invalid_type(found_float(n.f), name)); break;
  }
  return 0;
}

std::int64_t read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view name) {
  if (s.peek() != Kind::Number) s.fail_invalid_type(name);
  Number n = s.read_number();
  switch (n.type) {
    case Number::Type::Unsigned:
      // Compared while still unsigned: for i64, 2^63 fails here instead of wrapping to a negative
      // number in the cast below.
      if (n.u > static_cast<std::uint64_t>(max)) s.fail(invalid_value(found_unsigned(n.u), name));
      return static_cast<std::int64_t>(n.u);
    case Number::Type::Signed:
      // Only min is tested, which relies on non-negative integers arriving as Unsigned.
      if (n.i < min) s.fail(invalid_value(found_signed(n.i), name));
      return n.i;
    case Number::Type::Float: s.fail(invalid_type(found_float(n.f), name));
  }
  return 0;
}

double read_number_as_f64(Source& s, std::string_view name) {
  if (s.peek() != Kind::Number) s.fail_invalid_type(name);
  return s.read_number().as_double();
}

void read_text(Source& s, std::string& out, std::string_view expected) {
  if (s.peek() != Kind::String) s.fail_invalid_type(expected);
  out.assign(s.read_string());
}

void throw_invalid_path() { throw JsonError("path contains invalid UTF-8 characters"); }

bool valid_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // A length of 0 marks a malformed sequence.
    std::size_t n = utf8_seq_len(p, end);
    if (!n) return false;
    p += n;
  }
  return true;
}

}  // namespace zuv::json::detail
