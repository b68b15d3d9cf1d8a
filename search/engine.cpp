#include "search/engine.hpp"

#include <fmt/format.h>

namespace zuv_search {

SearchError SearchError::http(std::string_view client_error) {
  return SearchError(Kind::Http, fmt::format("HTTP request failed: {}", client_error));
}

SearchError SearchError::parse(std::string_view detail) {
  return SearchError(Kind::Parse, fmt::format("Failed to parse response: {}", detail));
}

SearchError SearchError::no_engines() { return SearchError(Kind::NoEngines, "No search engines configured"); }

SearchError SearchError::invalid_query(std::string_view detail) {
  return SearchError(Kind::InvalidQuery, fmt::format("Invalid query: {}", detail));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zuv_search
