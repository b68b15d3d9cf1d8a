#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zuv::platform {

std::string sha256_hex(std::string_view data);  // lower-case hex
std::string sha256_raw(std::string_view data);  // 32 bytes
std::string base64_encode(std::string_view data);  // standard alphabet, padded
// nullopt on malformed input
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zuv::platform
