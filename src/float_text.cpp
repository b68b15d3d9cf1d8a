/*
 * Turns a 32-bit float into text for Python reprs. Both entry points deal with NaN and infinity
 * first, then have the value split into sign, digits and decimal exponent, and differ in how they
 * lay these out again.
 */
#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zuv::py_module {

namespace {

// The shortest digits that read back as `value`: value = d[0].d[1..] x 10^exp10.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};

Shortest shortest(float value) {
  char buf[64];
  // Scientific form gives one digit before the point and an exponent with a sign, so 0.00001
  // arrives as "1e-05" and becomes digits "1" with exp10 -5.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') out.digits += c;
  out.exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
  return out;
}

std::string fixed(const Shortest& s, bool force_fraction) {
  std::string out = s.negative ? "-" : "";
  const int n = static_cast<int>(s.digits.size());
  // For digits "15", exp10 0 gives point 1 and "1.5"; exp10 2 gives 3 and "150"; exp10 -2 gives -1
  // and "0.015".
  const int point = s.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + s.digits;
  } else if (point >= n) {
    out += s.digits + std::string(static_cast<std::size_t>(point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += s.digits.substr(0, static_cast<std::size_t>(point)) + "." + s.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

const char* non_finite(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return nullptr;
}

}  // namespace

std::string f32_debug_text(float value) {
  if (const char* t = non_finite(value)) return t;
  Shortest s = shortest(value);
  const float magnitude = std::fabs(value);
  // Zero is below 1e-4 too, so it is excepted here and comes out as "0.0".
  if (value != 0.0f && (magnitude < 1.0e-4f || magnitude >= 1.0e16f)) {
    std::string out = s.negative ? "-" : "";
    out += s.digits.substr(0, 1);
    if (s.digits.size() > 1) out += "." + s.digits.substr(1);
    return out + "e" + std::to_string(s.exp10);
  }
  return fixed(s, true);
}

std::string f32_display_text(float value) {
  if (const char* t = non_finite(value)) return t;
  return fixed(shortest(value), false);
}

}  // namespace zuv::py_module
