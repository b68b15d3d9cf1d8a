#pragma once
// Percent-encoding for URL query values and credentials put into URLs.
#include <string>
#include <string_view>

namespace zuv::platform {

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" as "%XX"
// (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace zuv::platform
