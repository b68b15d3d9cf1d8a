#pragma once
// Percent-encoding for URL query values and credentials put into URLs, the
// check every URL passes before it goes into a request line, and references
// resolved against a base.
#include <string>
#include <string_view>

namespace zuv::platform {

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" as "%XX"
// (upper-case hex).
std::string percent_encode(std::string_view text);

// False for an empty URL or one holding white space or control characters
// (CR, LF and NUL among them), which would end or split a request line.
bool valid_url_text(std::string_view url);
// Why such a URL is refused, for the error texts of the clients.
inline constexpr std::string_view kInvalidUrlText =
    "invalid URL: it is empty or holds white space or control characters";

// `reference` resolved against `base`, an absolute URL, as RFC 3986 says
// (section 5.2, strict: a reference with a scheme of its own stands as it
// is, its dot segments removed). A text before ":" counts as a scheme only
// when it is one (a letter, then letters, digits, "+", "-" and "."); any
// text is a reference, so this cannot fail.
std::string resolve_url(std::string_view base, std::string_view reference);

}  // namespace zuv::platform
