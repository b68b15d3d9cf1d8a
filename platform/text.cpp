/*
 * Decodes, validates, measures, trims, re-cases and quotes UTF-8 text held in byte strings. Lossy
 * decoding, validation, tail detection and trimming share one single-step decoder, so they agree
 * on where a character ends and how long an invalid run is. Unicode case mapping and character
 * properties come from ICU. The free functions keep no state; the streaming decoder carries an
 * unfinished sequence from one push to the next, so finish belongs after the last push. Functions
 * that return a view point into the caller's bytes, which must outlive the result.
 */
#include "platform/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace zuv::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One decoding step at the start of p[0..n). A valid sequence gives its length
// and code point; an invalid one gives the length of its maximal subpart (the
// longest prefix that could start a valid sequence, at least one byte).
// `truncated` marks a valid prefix cut short by the end of the input.
struct Step {
  // At least 1 on every path, so a loop that advances by it makes progress.
  std::size_t len;
  bool valid;
  // Set only together with valid == false.
  bool truncated;
  char32_t cp;
};

// Needs n >= 1, because p[0] is read unchecked. lo and hi narrow only the second byte; later ones
// may be 0x80 to 0xBF. For E2 82 AC, cp starts as 2, becomes 0x82, then 0x20AC, and the length is
// 3.
Step step(const unsigned char* p, std::size_t n) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true, false, b0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (overlong forms only) and F5 to FF cannot lead a
    // sequence.
    return {1, false, false, 0};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Tested before p[i] is read. All i bytes so far fit, so E2 82 at the end of input gives
    // length 2, truncated.
    if (i >= n) return {i, false, true, 0};
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted: E2 41 gives length 1, and the 41 is then decoded afresh
    // as "A".
    if (b < l || b > h) return {i, false, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, true, false, cp};
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void append_lossy(std::string& out, std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  // Only a first estimate: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(out.size() + n);
  while (i < n) {
    std::size_t run = i;
    while (run < n && p[run] < 0x80) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      continue;
    }
    Step s = step(p + i, n - i);
    if (s.valid) out.append(bytes.data() + i, s.len);
    else out.append(kReplacement);
    i += s.len;
  }
}

// Decodes the code point that starts at byte i (which must be < s.size());
// invalid bytes decode as U+FFFD of their maximal-subpart length.
Step step_at(std::string_view s, std::size_t i) {
  return step(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

// s must not be empty. len is set even when the answer is false.
bool ws_at_front(std::string_view s, std::size_t& len) {
  Step st = step_at(s, 0);
  len = st.len;
  return st.valid && is_unicode_whitespace(st.cp);
}

std::string case_map(std::string_view s, bool upper) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII maps the same way under the root locale, so ICU and its UTF-16 round trip are
  // skipped.
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Invalid bytes come back as U+FFFD, and the length may change: "ß" in upper case is "SS". The
  // root locale keeps the result independent of the host's language settings.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

template <class F>
std::string format_float(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating NUL, so the text's end is taken from r.ptr.
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_lossy(out, bytes);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // Runs of ASCII a word at a time.
    std::uint64_t word;
    // The size test comes first, so the load stays inside the buffer; memcpy allows any alignment.
    // The mask picks the top bit of each of the eight bytes, which is clear only in ASCII.
    if (i + sizeof word <= n && (std::memcpy(&word, p + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
      i += sizeof word;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Step s = step(p + i, n - i);
    // A sequence cut short by the end of the buffer also counts as invalid here.
    if (!s.valid) return false;
    i += s.len;
  }
  return true;
}

std::size_t utf8_incomplete_tail(std::string_view bytes) {
  std::size_t n = bytes.size();
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // A sequence is at most four bytes, so its lead byte is among the last three.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    std::size_t start = n - back;
    if (is_continuation(p[start])) continue;
    Step s = step(p + start, back);
    // For E2 82 the lead is found at back == 2 and 2 is returned. E0 80 is already invalid at its
    // second byte, so it gives 0 and is decoded now instead of waiting.
    return (s.truncated && s.len == back) ? back : 0;
  }
  // Three trailing continuation bytes either complete a four-byte sequence or are invalid; more
  // input would not help either.
  return 0;
}

// The held tail is put before the chunk, and the new tail is split off. Pushing E2 82 returns
// nothing; pushing AC then returns "€". Without a tail the chunk is decoded in place, uncopied.
std::string Utf8Decoder::push(std::string_view chunk) {
  std::string data;
  std::string_view all = chunk;
  if (!tail_.empty()) {
    data = tail_;
    data.append(chunk);
    all = data;
  }
  std::size_t keep = utf8_incomplete_tail(all);
  std::string out;
  append_lossy(out, all.substr(0, all.size() - keep));
  // `all` views the chunk or the local copy, not tail_ itself, so the assignment does not
  // overwrite its own source.
  tail_.assign(all.substr(all.size() - keep));
  return out;
}

std::string Utf8Decoder::finish() {
  if (tail_.empty()) return {};
  // The held bytes are one valid prefix cut short: one maximal subpart.
  tail_.clear();
  return std::string(kReplacement);
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  // The end counts as a boundary, and this test also keeps s[i] below in range. In "a€" (61 E2 82
  // AC), i = 3 steps back to 1.
  if (i >= s.size()) return s.size();
  while (i > 0 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

// Counts the bytes that are not continuations, so the result is exact for valid UTF-8 only.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    // The cut falls on the lead byte of the next character, so the last one kept is whole: "a€b"
    // with n = 2 is cut at byte 4.
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string to_lower(std::string_view s) { return case_map(s, false); }
std::string to_upper(std::string_view s) { return case_map(s, true); }

bool is_unicode_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_start(std::string_view s) {
  std::size_t len;
  while (!s.empty() && ws_at_front(s, len)) s.remove_prefix(len);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, the longest tail a character can have.
    while (start > 0 && s.size() - start < 4 && is_continuation(static_cast<unsigned char>(s[start])))
      --start;
    Step st = step_at(s, start);
    // The character must end exactly at the end of s. With a blank followed by a stray 80, the
    // step from the blank covers one byte of two, so trimming stops and both stay.
    if (!st.valid || start + st.len != s.size() || !is_unicode_whitespace(st.cp)) break;
    s.remove_suffix(st.len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  // Only ASCII letters fold; other bytes must match exactly.
  return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

// Characters a reader could not see or that would merge with the quote or
// the character before them: controls, format characters, surrogates,
// private-use and unassigned code points, separators other than the blank,
// and combining (grapheme-extending) marks.
bool needs_unicode_escape(UChar32 c) {
  // The blank is itself a space separator, so it must leave before the switch.
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // Moves i past the character and makes c negative when the bytes are ill-formed; start to i is
    // then the source of this character.
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0) {
      // Not UTF-8: shown as the replacement character, like the lossy text.
      out += "\xEF\xBF\xBD";
    } else if (needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  out += '"';
  return out;
}

std::string file_safe_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    // Pairs are taken from the left: "../a" becomes "__a" and "..." becomes "_.". A dot is copied
    // only when no dot follows it, so the result cannot contain "..".
    if (id.substr(i, 2) == "..") {
      out += '_';
      i += 2;
    } else {
      const char c = id[i++];
      out += (c == '/' || c == '\\') ? '_' : c;
    }
  }
  return out;
}

std::string format_f64(double v) { return format_float(v); }
std::string format_f32(float v) { return format_float(v); }

std::optional<std::string> nul_refusal(std::string_view what, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  std::string out(what);
  out += " must not contain NUL characters";
  return out;
}

}  // namespace zuv::platform
