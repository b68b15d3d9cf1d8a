#pragma once
// Wall-clock time stamps in RFC 3339 form.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuv::platform {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now_utc();

// "2025-01-31T12:00:00Z", with a fraction only when the sub-second part is not
// zero, in the fewest of 3, 6 or 9 digits that show it exactly.
std::string format_rfc3339(SystemTime t);
// Fixed number of fraction digits (0, 3, 6 or 9), truncating.
std::string format_rfc3339_digits(SystemTime t, int digits);
// Any RFC 3339 date-time with any offset ("Z", "+hh:mm", "-hh:mm"), converted to UTC.
// Throws zuv::Error with the parser's message ("input contains invalid characters",
// "premature end of input", "input is out of range", "trailing input").
SystemTime parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(SystemTime t);
SystemTime from_unix_millis(std::int64_t ms);

// Whole milliseconds of a duration: seconds * 1000 + subsecond nanos / 1e6, rounded down.
std::int64_t whole_millis(std::chrono::nanoseconds d);
// Whole milliseconds the steady clock has run since `start`, rounded down.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace zuv::platform
