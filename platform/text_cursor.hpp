#pragma once
// Pieces shared by the readers that walk a text with a byte cursor (the HCL
// parser, the strict JSON reader): hexadecimal digits and UTF-8 encoding for
// their escapes, and the line and column of a cursor for their messages.
#include <cstddef>
#include <string>
#include <string_view>

namespace zuv::platform {

// The value of a hexadecimal digit (either case), or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 form of `cp`; the caller has refused surrogates and
// values above U+10FFFF.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct LineColumn {
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // bytes between the start of that line and the cursor
};

// Where byte offset `at` stands: the line feeds before it (within the text)
// give the line. An offset past the end is not clamped, so its column runs on.
inline LineColumn line_column(std::string_view text, std::size_t at) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, at - line_start};
}

}  // namespace zuv::platform
