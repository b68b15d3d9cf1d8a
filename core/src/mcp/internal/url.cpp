/*
 * Takes URLs apart by text search, without checking that they are well formed. split() and
 * trim_trailing_slashes() rest on authority(), which finds the stretch between "://" and the path,
 * query or fragment, and credentials_allowed() judges what split() returns. Text without "://"
 * gives empty parts, not an error. form_encode() stands apart from these.
 */
#include "mcp/internal/url.hpp"

#include <cctype>

#include "platform/text.hpp"

namespace zuv::mcp::url {

namespace {

struct Authority {
  std::size_t begin = 0, end = 0;  // of the authority within the URL
};

Authority authority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {0, 0};
  const std::size_t begin = sep + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return {begin, end};
}

}  // namespace

Parts split(std::string_view url) {
  Parts out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return out;
  out.scheme = platform::ascii_lower(url.substr(0, sep));
  const auto a = authority(url);
  std::string_view host = url.substr(a.begin, a.end - a.begin);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    // In "[::1]:8080" the "]" is at 4, so three characters from 1 are taken: "::1". If the "]" is
    // missing, all after "[" is.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  out.host = platform::ascii_lower(host);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.a.b.c, digits only
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host.substr(4)) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 2;
}

bool credentials_allowed(std::string_view u) {
  const Parts p = split(u);
  return p.scheme == "https" || ((p.scheme == "http") && is_loopback_host(p.host));
}

std::string trim_trailing_slashes(std::string_view u) {
  const auto a = authority(u);
  std::size_t end = u.find_first_of("?#", a.end);
  if (end == std::string_view::npos) end = u.size();
  std::size_t path_end = end;
  while (path_end > a.end && u[path_end - 1] == '/') --path_end;
  return std::string(u.substr(0, path_end)) + std::string(u.substr(end));
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&](std::string_view s) {
    // Unsigned, so that UTF-8 bytes give valid arguments to isalnum and valid indexes into kHex.
    // "a b&c" becomes "a+b%26c".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out += static_cast<char>(c);
      else if (c == ' ') out += '+';
      else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    put(fields[i].first);
    out += '=';
    put(fields[i].second);
  }
  return out;
}

}  // namespace zuv::mcp::url
