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


}  // namespace zuv_search
