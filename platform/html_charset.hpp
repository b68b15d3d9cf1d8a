#pragma once
// The character set of a page's bytes, found as the HTML standard finds it,
// and the page decoded to UTF-8 through ICU's converters. Touches nothing
// but memory.
#include <optional>
#include <string>
#include <string_view>

namespace zuv::platform::html {

// The charset a <meta charset> or <meta http-equiv="content-type"
// content="...; charset=..."> in the first 1024 bytes names, by the HTML
// standard's prescan (comments and other tags skipped, attributes read as
// that standard reads them, labels that ICU does not know passed over), as
// charset_for_label names it; a UTF-16 label reads as UTF-8 there (an ASCII
// scan found it). nullopt when there is none.
std::optional<std::string> prescan_charset(std::string_view bytes);

// A page's bytes as UTF-8, in the charset the first of these names: a byte
// order mark, the charset parameter of `content_type`, and, when `markup`
// (the page is HTML), prescan_charset; a label ICU does not know counts as
// none, and with none the bytes are read as UTF-8. The mark is dropped;
// whatever does not decode becomes U+FFFD.
std::string decode_page(std::string_view bytes, std::string_view content_type, bool markup);

}  // namespace zuv::platform::html
