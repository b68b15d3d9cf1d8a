#pragma once
// Text helpers of the reprs: whole-character shortening and double-quoted
// string literals.
#include <string>

namespace zuv::py_module {

// The longest whole-character prefix of at most `limit` bytes, plus "..."
// when anything was cut; a text within the limit is returned whole.
std::string shorten_utf8(const std::string& text, std::size_t limit);

// `text` inside double quotes: '"' and '\' escaped, NUL, LF, CR and TAB as
// \0 \n \r \t, other non-printable and combining characters as \u{hex};
// the single quote stays.
std::string quoted_literal(const std::string& text);

}  // namespace zuv::py_module
