#pragma once
// Character sets by label, byte order marks, and text in a character set
// decoded to UTF-8 through ICU's converters. Touches nothing but memory.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::platform {

// ICU's name of the converter for a charset label (ASCII white space around
// it and letter case aside), by ICU's aliases, except where the HTML
// standard reads a label otherwise: the Latin-1 and ASCII labels name
// windows-1252 (which pages so labelled use), GB2312 names GBK, and
// "utf-16" names UTF-16LE. nullopt for a label ICU does not know.
std::optional<std::string> charset_for_label(std::string_view label);

struct ByteOrderMark {
  std::string_view charset;  // "UTF-8", "UTF-16LE" or "UTF-16BE"
  std::size_t size;          // bytes of the mark
};
// The byte order mark `bytes` begin with, if any.
std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes);

// `bytes` in `charset` (a name charset_for_label gave) as UTF-8; every
// sequence that does not decode becomes U+FFFD. UTF-8 itself is decoded as
// utf8_lossy does.
std::string decode_charset(std::string_view bytes, const std::string& charset);

}  // namespace zuv::platform
