#pragma once
// The few URL facts the MCP transports and the token exchange need: scheme
// and host, whether the host is loopback, the configured URL with its path's
// trailing "/" removed, and URL-encoded forms. Pure text; touches nothing.
// URLs are shown in errors and logs through platform::http::redact_url.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv::mcp::url {

struct Parts {
  std::string scheme;  // lower case, without "://"; empty when the URL has none
  std::string host;    // lower case, without brackets or port
};
Parts split(std::string_view url);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);
// https, or any scheme to a loopback host: where credentials may travel.
bool credentials_allowed(std::string_view url);

// Every trailing "/" of the path removed, ahead of any query or fragment.
std::string trim_trailing_slashes(std::string_view url);

// application/x-www-form-urlencoded, fields in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zuv::mcp::url
