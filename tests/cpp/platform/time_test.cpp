#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono;

SystemTime at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return SystemTime(nanoseconds(unix_seconds * 1'000'000'000 + nanos));
}

constexpr std::int64_t k20250131Noon = 1738324800;  // 2025-01-31T12:00:00Z

TEST(Rfc3339, WritesTheFewestFractionDigitsThatShowTheValue) {
  struct Case {
    SystemTime t;
    const char* text;
  } cases[] = {
      {at(k20250131Noon), "2025-01-31T12:00:00Z"},
      {at(k20250131Noon, 120'000'000), "2025-01-31T12:00:00.120Z"},
      {at(k20250131Noon, 1'000), "2025-01-31T12:00:00.000001Z"},
      {at(k20250131Noon, 123'456'789), "2025-01-31T12:00:00.123456789Z"},
      {at(k20250131Noon, 100), "2025-01-31T12:00:00.000000100Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(4102444799), "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.text);

  auto t = at(k20250131Noon, 123'456'789);
  EXPECT_EQ(format_rfc3339_digits(t, 0), "2025-01-31T12:00:00Z");
  EXPECT_EQ(format_rfc3339_digits(t, 3), "2025-01-31T12:00:00.123Z");
  EXPECT_EQ(format_rfc3339_digits(t, 6), "2025-01-31T12:00:00.123456Z");
  EXPECT_EQ(format_rfc3339_digits(at(k20250131Noon), 9), "2025-01-31T12:00:00.000000000Z");
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    SystemTime t;
  } cases[] = {
      {"2025-01-31T12:00:00Z", at(k20250131Noon)},
      {"2025-01-31t12:00:00z", at(k20250131Noon)},
      {"2025-01-31 12:00:00Z", at(k20250131Noon)},
      {"2025-01-31T14:30:00+02:30", at(k20250131Noon)},
      {"2025-01-31T07:00:00-05:00", at(k20250131Noon)},
      {"2025-01-31T07:00:00\xE2\x88\x92" "05:00", at(k20250131Noon)},
      {"2025-02-01T11:59:00+23:59", at(k20250131Noon)},
      {"2025-01-31T12:00:00.12Z", at(k20250131Noon, 120'000'000)},
      {"2025-01-31T12:00:00.1234567891234Z", at(k20250131Noon, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(1483228800)},  // a leap second reads as the next second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.t);
  }
  auto now = time_point_cast<milliseconds>(now_utc());
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}

TEST(Rfc3339, RejectsWithTheParserMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "premature end of input"},
      {"2025-01-31", "premature end of input"},
      {"2025-01-31T12:00", "premature end of input"},
      {"2025-01-31T12:00:00", "premature end of input"},
      {"2025-01-31T12:00:00.Z", "input contains invalid characters"},
      {"2025-01-31T12:00:00+05", "premature end of input"},
      {"2025/01/31T12:00:00Z", "input contains invalid characters"},
      {"2025-01-31X12:00:00Z", "input contains invalid characters"},
      {"2025-1-31T12:00:00Z", "input contains invalid characters"},
      {"2025-01-31T12:00:00 UTC", "input contains invalid characters"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2025-01-31T24:00:00Z", "input is out of range"},
      {"2025-01-31T12:60:00Z", "input is out of range"},
      {"2025-01-31T12:00:00+24:00", "input is out of range"},
      {"2025-01-31T12:00:00+01:60", "input is out of range"},
      {"2025-01-31T12:00:00Zjunk", "trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_rfc3339(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(TimeHelpers, MillisecondsRoundDown) {
  EXPECT_EQ(whole_millis(seconds(1) + nanoseconds(999'900'000)), 1999);
  EXPECT_EQ(whole_millis(nanoseconds(999'999)), 0);
  EXPECT_EQ(unix_millis(at(k20250131Noon, 120'999'999)), k20250131Noon * 1000 + 120);
  EXPECT_EQ(unix_millis(at(-1, 999'999'999)), -1);
  EXPECT_EQ(from_unix_millis(1'500), at(1, 500'000'000));
}

}  // namespace
}  // namespace zuv::platform
