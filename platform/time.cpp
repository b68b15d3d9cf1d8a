/*
 * Converts between nanosecond time points, RFC 3339 text and Unix milliseconds, in UTC. Formatting
 * splits the count by floor division into days, second of the day and fraction, then turns the
 * days into a civil date. Parsing runs the other way: a scanner eats the text from the front, the
 * fields are range-checked and joined into seconds, and the offset is taken off. Text that does
 * not parse ends in a thrown Error with one of four fixed messages.
 */
#include "platform/time.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/error.hpp"

namespace zuv::platform {

namespace {

constexpr std::int64_t kNanosPerSec = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
constexpr std::int64_t kNanosPerMilli = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();
constexpr std::int64_t kNanosPerMicro = std::chrono::nanoseconds(std::chrono::microseconds(1)).count();

// Rounds down where "/" rounds toward zero. One nanosecond before 1970 gives second -1 and leaves
// a fraction of 999999999, so remainders stay non-negative for a positive b.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year, 0 for 1 March. For 1970-01-01, y is 1969, era 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the last day of an era (146096) still gives year
  // 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which fall in the next
  // civil year; the line below adds it.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The fewest fraction digits (0, 3, 6 or 9) that show `frac` nanoseconds exactly.
int exact_digits(std::int64_t frac) {
  if (frac == 0) return 0;
  if (frac % kNanosPerMilli == 0) return 3;
  if (frac % kNanosPerMicro == 0) return 6;
  return 9;
}

// digits is ignored when automatic is set.
std::string format_with(SystemTime t, int digits, bool automatic) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = floor_div(ns, kNanosPerSec);
  std::int64_t frac = ns - secs * kNanosPerSec;
  std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (automatic) digits = exact_digits(frac);
  if (digits > 0) {
    // Padding to nine keeps leading zeros: 5 ms is "005000000", and three digits give "005".
    // Further digits are cut, not rounded.
    std::string nine = fmt::format("{:09}", frac);
    out += '.';
    out.append(nine, 0, static_cast<std::size_t>(digits));
  }
  out += 'Z';
  return out;
}

// The messages of the parser's failure kinds.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTooLong = "trailing input";

struct Scanner {
  // The unread rest of the text; the methods take what they accept from its front.
  std::string_view s;

  [[noreturn]] static void fail(const char* why) { throw Error(why); }

  // Exactly `min`..`max` ASCII digits.
  std::int64_t number(std::size_t min, std::size_t max) {
    // Too few characters left is reported as a premature end, even when those left are not digits.
    if (s.size() < min) fail(kTooShort);
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < max && i < s.size(); ++i) {
      char c = s[i];
      if (c < '0' || c > '9') {
        // Once min digits are read, another character ends the number and stays unread.
        if (i < min) fail(kInvalid);
        break;
      }
      n = n * 10 + (c - '0');
    }
    s.remove_prefix(i);
    return n;
  }

  void expect(char c) {
    if (s.empty()) fail(kTooShort);
    if (s.front() != c) fail(kInvalid);
    s.remove_prefix(1);
  }

  // Fraction digits after ".": up to nine are kept, the rest skipped.
  std::int64_t nanos() {
    std::size_t before = s.size();
    std::int64_t v = number(1, 9);
    std::size_t used = before - s.size();
    // Scales to nanoseconds: ".25" reads 25 from two digits, and seven more tens make 250000000.
    for (std::size_t k = used; k < 9; ++k) v *= 10;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
    return v;
  }

  // "Z", "z", or a sign ("+", "-" or U+2212) with hh:mm; the offset in seconds.
  std::int64_t offset() {
    if (s.empty()) fail(kTooShort);
    if (s.front() == 'Z' || s.front() == 'z') {
      s.remove_prefix(1);
      return 0;
    }
    bool negative;
    if (s.front() == '+') {
      negative = false;
      s.remove_prefix(1);
    } else if (s.front() == '-') {
      negative = true;
      s.remove_prefix(1);
    } else if (s.substr(0, 3) == "\xE2\x88\x92") {
      negative = true;
      s.remove_prefix(3);
    } else {
      fail(kInvalid);
    }
    if (s.size() < 2) fail(kTooShort);
    if (!is_digit(s[0]) || !is_digit(s[1])) fail(kInvalid);
    std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    expect(':');
    if (s.size() < 2) fail(kTooShort);
    if (!is_digit(s[1]) || !is_digit(s[0])) fail(kInvalid);
    if (s[0] >= '6') fail(kOutOfRange);
    std::int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    std::int64_t secs = hours * 3600 + minutes * 60;
    // Limits the offset to 23:59 either way. "+05:30" gives 19800.
    if (secs > (23 * 60 + 59) * 60) fail(kOutOfRange);
    return negative ? -secs : secs;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
};

}  // namespace

SystemTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(SystemTime t) { return format_with(t, 0, true); }

std::string format_rfc3339_digits(SystemTime t, int digits) {
  if (digits < 0) digits = 0;
  // format_with cuts from a nine-digit string, so more digits do not exist.
  if (digits > 9) digits = 9;
  return format_with(t, digits, false);
}

SystemTime parse_rfc3339(std::string_view text) {
  Scanner sc{text};
  std::int64_t year = sc.number(4, 4);
  sc.expect('-');
  std::int64_t month = sc.number(2, 2);
  if (month < 1 || month > 12) Scanner::fail(kOutOfRange);
  sc.expect('-');
  std::int64_t day = sc.number(2, 2);
  if (day < 1 || day > 31) Scanner::fail(kOutOfRange);
  if (sc.s.empty()) Scanner::fail(kTooShort);
  char sep = sc.s.front();
  if (sep != 'T' && sep != 't' && sep != ' ') Scanner::fail(kInvalid);
  sc.s.remove_prefix(1);
  std::int64_t hour = sc.number(2, 2);
  if (hour > 23) Scanner::fail(kOutOfRange);
  sc.expect(':');
  std::int64_t minute = sc.number(2, 2);
  if (minute > 59) Scanner::fail(kOutOfRange);
  sc.expect(':');
  std::int64_t second = sc.number(2, 2);
  if (second > 60) Scanner::fail(kOutOfRange);  // 60: a leap second
  std::int64_t nanos = 0;
  if (!sc.s.empty() && sc.s.front() == '.') {
    sc.s.remove_prefix(1);
    nanos = sc.nanos();
  }
  std::int64_t off = sc.offset();
  if (!sc.s.empty()) Scanner::fail(kTooLong);
  // Checked after the syntax, so a bare "2023-02-29" fails as a premature end, not as out of
  // range.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    Scanner::fail(kOutOfRange);

  // A leap second reads as the first second of the next minute.
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The text gives local time, so the offset is subtracted: 10:00+02:00 is 08:00 UTC.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - off;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Leaves a spare second at each end, so that neither the multiplication nor adding nanos can
  // overflow 64 bits. Years outside roughly 1677 to 2262 are refused.
  if (secs > kMax / kNanosPerSec - 1 || secs < -(kMax / kNanosPerSec) + 1) Scanner::fail(kOutOfRange);
  return SystemTime(std::chrono::nanoseconds(secs * kNanosPerSec + nanos));
}

std::int64_t unix_millis(SystemTime t) { return floor_div(t.time_since_epoch().count(), kNanosPerMilli); }

SystemTime from_unix_millis(std::int64_t ms) {
  return SystemTime(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(ms)));
}

std::int64_t whole_millis(std::chrono::nanoseconds d) { return floor_div(d.count(), kNanosPerMilli); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = whole_millis(std::chrono::steady_clock::now() - start);
  // A start later than now counts as 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zuv::platform
