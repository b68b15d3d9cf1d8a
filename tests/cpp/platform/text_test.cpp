#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zuv::platform {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, EachMaximalSubpartBecomesOneReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                      // overlong lead byte
      {"\xE0\x80\x80", R + R + R},              // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xE2\x82", R},                          // truncated at the end: one subpart
      {"\xE2\x82" "x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\x80\xBF", R + R},                      // lone continuation bytes
      // The example of the Unicode standard's U+FFFD practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      // Faults after, inside and at the end of long ASCII runs.
      {"sixteen ascii by\xFF", "sixteen ascii by" + R},
      {"seven b\xE2\x82\xAC and more ascii", "seven b\xE2\x82\xAC and more ascii"},
      {"seven b\xE2\x82 and more ascii", "seven b" + R + " and more ascii"},
      {"twelve bytes\xF0\x9F\x98", "twelve bytes" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Decoder, CarriesAnIncompleteTailToTheNextChunk) {
  Utf8Decoder d;
  EXPECT_EQ(d.push("a\xE2"), "a");
  EXPECT_EQ(d.push("\x82"), "");
  EXPECT_EQ(d.push("\xAC" "b"), "\xE2\x82\xAC" "b");
  EXPECT_EQ(d.push("\xE2\x28"), R + "(");  // a bad continuation is not held back
  EXPECT_EQ(d.push("\xF0\x9F"), "");
  EXPECT_EQ(d.finish(), R);
  EXPECT_EQ(d.finish(), "");
  EXPECT_EQ(d.push("\xFF"), R);

  // Byte-by-byte decoding matches decoding the whole buffer.
  std::string all = "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80\xC3" "y\xF0\x9F";
  Utf8Decoder bytewise;
  std::string out;
  for (char c : all) out += bytewise.push(std::string_view(&c, 1));
  out += bytewise.finish();
  EXPECT_EQ(out, utf8_lossy(all));
  EXPECT_EQ(utf8_incomplete_tail("ab\xF0\x9F\x98"), 3u);
  EXPECT_EQ(utf8_incomplete_tail("ab\xF0\x9F\x98\x80"), 0u);
}

TEST(CharBoundaries, CutsNeverSplitACharacter) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €: 1 + 2 + 3 bytes
  EXPECT_EQ(cut_at_char_boundary(s, 0), "");
  EXPECT_EQ(cut_at_char_boundary(s, 2), "a");
  EXPECT_EQ(cut_at_char_boundary(s, 3), "a\xC3\xA9");
  EXPECT_EQ(cut_at_char_boundary(s, 5), "a\xC3\xA9");
  EXPECT_EQ(cut_at_char_boundary(s, 6), s);
  EXPECT_EQ(cut_at_char_boundary(s, 100), s);
  EXPECT_EQ(floor_char_boundary(s, 4), 3u);
  EXPECT_EQ(floor_char_boundary(s, 99), s.size());
  EXPECT_EQ(char_count(s), 3u);
  EXPECT_EQ(take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(take_chars(s, 5), s);
  EXPECT_EQ(take_chars(s, 0), "");
}

TEST(UnicodeCase, FullMappingsFromIcu) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(to_lower("STRASSE"), "strasse");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");        // ÉTÉ -> été
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),              // ΟΔΟΣ -> οδος, final sigma
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(to_lower("I"), "i");  // root locale, not Turkish
  EXPECT_EQ(to_upper("mixed Case 123"), "MIXED CASE 123");
  EXPECT_EQ(ascii_lower("\xC3\x89" "Ab"), "\xC3\x89" "ab");
  EXPECT_TRUE(starts_with_ci("Content-Type: x", "content-type"));
  EXPECT_FALSE(starts_with_ci("Con", "content"));
}

TEST(UnicodeWhiteSpace, PropertyAndTrimming) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2003', U'\u3000',
                     U'\u2028'})
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_', U'\0'})
    EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);

  std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80";
  EXPECT_EQ(trim(nbsp + " \t x y \n" + ideo), "x y");
  EXPECT_EQ(trim_start(ideo + "x "), "x ");
  EXPECT_EQ(trim_end(" x" + nbsp), " x");
  EXPECT_EQ(trim(" \xC3\xA9 "), "\xC3\xA9");
  EXPECT_EQ(trim("\xFF "), "\xFF");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(nbsp + ideo), "");
}

TEST(FloatFormat, ShortestRoundTrip) {
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(1.0), "1");
  EXPECT_EQ(format_f64(-2.5), "-2.5");
  EXPECT_EQ(format_f64(1e21), "1e+21");
  EXPECT_EQ(format_f64(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_f64(static_cast<double>(0.7f)), "0.699999988079071");
  EXPECT_EQ(format_f32(0.7f), "0.7");
  EXPECT_EQ(format_f32(1.0e-7f), "1e-07");
  for (double v : {3.141592653589793, 1e-300, 123456789.125, -0.0}) {
    EXPECT_EQ(std::stod(format_f64(v)), v);
  }
}

}  // namespace
}  // namespace zuv::platform
