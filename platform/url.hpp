#pragma once
// Percent-encoding for URL query values and credentials put into URLs, and
// the check every URL passes before it goes into a request line.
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

}  // namespace zuv::platform
