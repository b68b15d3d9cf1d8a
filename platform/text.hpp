#pragma once
// Text helpers: lossy UTF-8, character boundaries, Unicode case and white
// space, shortest round-trip float formatting.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::platform {

// Whole-buffer lossy decoding: each invalid sequence becomes U+FFFD (as the
// WHATWG "maximal subpart" rule does).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the trailing bytes that begin a valid sequence but stop short of
// its end (0 to 3): what a streaming decoder holds back for the next chunk.
std::size_t utf8_incomplete_tail(std::string_view bytes);

// Streaming lossy decoder: an incomplete sequence at the end of a chunk is held
// back and completed by the next chunk; finish() flushes it as U+FFFD.
class Utf8Decoder {
 public:
  std::string push(std::string_view chunk);
  std::string finish();

 private:
  std::string tail_;
};

// The largest prefix of s that is at most max_bytes long and ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);
// Largest index <= i that is a character boundary of s.
std::size_t floor_char_boundary(std::string_view s, std::size_t i);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// First n characters.
std::string_view take_chars(std::string_view s, std::size_t n);

// Full Unicode case mapping (ICU), e.g. "STRASSE" <-> "straße" as Unicode says.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Trims Unicode white space on both ends / the start / the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// ASCII-only helpers.
std::string ascii_lower(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
bool ascii_iequal(std::string_view a, std::string_view b);
// The text in double quotes, debug style: quote, backslash, \n \r \t \0
// escaped, other control bytes as \u{hex}.
std::string debug_quoted(std::string_view s);
// The text in double quotes for people to read: '"' and '\' escaped, NUL, LF,
// CR and TAB as \0 \n \r \t, other non-printable and combining
// (Grapheme_Extend) characters as \u{hex}; the single quote stays; invalid
// UTF-8 shows as U+FFFD.
std::string quoted_literal(std::string_view text);
// An id usable as a file name stem: '/' and '\\' become '_', and so does
// every "..".
std::string file_safe_id(std::string_view id);

// Paths and command lines reach the operating system as C strings, which end
// at the first NUL: a value holding one would name something other than it
// says. "{what} must not contain NUL characters" when `value` holds a NUL.
std::optional<std::string> nul_refusal(std::string_view what, std::string_view value);

// Shortest text that reads back to the same value ("0.1", "1e+21" style of std::to_chars).
std::string format_f64(double v);
std::string format_f32(float v);

}  // namespace zuv::platform
