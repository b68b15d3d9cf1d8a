#include "platform/json/number.hpp"

#include <charconv>
#include <cstring>

namespace zuv::json {

namespace {

// Lays out digits d (no leading zeros) with decimal exponent kk, meaning the
// value is 0.d x 10^kk. `max_plain` and `min_plain` bound plain notation.
void layout(std::string& out, const char* d, int len, int kk, int max_plain, int min_plain) {
  const int k = kk - len;
  if (0 <= k && kk <= max_plain) {
    out.append(d, static_cast<std::size_t>(len));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out.append(d, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d + kk, static_cast<std::size_t>(len - kk));
  } else if (min_plain < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d, static_cast<std::size_t>(len));
  } else {
    out += d[0];
    if (len > 1) {
      out += '.';
      out.append(d + 1, static_cast<std::size_t>(len - 1));
    }
    out += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

template <class F>
void append_float(std::string& out, F v, int max_plain, int min_plain) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // "d.ddde+XX" or "de-XX"
  char digits[32];
  int len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[len++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  // std::to_chars gives "0e+00" for zero; treat it as the digit 0 at kk = 1.
  layout(out, digits, len, exp + 1, max_plain, min_plain);
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }
void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

}  // namespace zuv::json
