#include "llm/llm_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/text.hpp"

namespace zuv::retry {

namespace {
// A decimal number as a float literal: sign, digits, optional fraction and
// exponent; at least one digit before the exponent. No hex, no words.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}
}  // namespace

bool RetryConfig::is_retryable_status(std::uint16_t status) const {
  return std::find(retryable_status_codes.begin(), retryable_status_codes.end(), status) !=
         retryable_status_codes.end();
}

std::optional<std::chrono::nanoseconds> RetryConfig::parse_retry_after(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view t = platform::trim(*header);
  if (!is_decimal_number(t)) return std::nullopt;
  if (t.front() == '+') t.remove_prefix(1);
  double secs = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  // Out of range means far above 300 or far below a nanosecond: refused either way.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  if (!(secs > 0.0) || !(secs <= 300.0)) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

}  // namespace zuv::retry
