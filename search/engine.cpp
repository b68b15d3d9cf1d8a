/*
 * Builds the search library's errors. Each factory fixes a variant and puts a set phrase before
 * the detail, and the private constructor settles which common error kind the base class carries.
 * That kind comes from the caller when one is given, otherwise from a table keyed by the variant.
 */
#include "search/engine.hpp"

#include <fmt/format.h>

namespace zuv_search {

namespace {
// Where a search failure crosses into the library it is one of the common kinds.
zuv::ErrorKind common_kind(SearchError::Kind kind) {
  switch (kind) {
    case SearchError::Kind::Http:
    case SearchError::Kind::EngineSuspended: return zuv::ErrorKind::Unavailable;
    case SearchError::Kind::Parse: return zuv::ErrorKind::Protocol;
    case SearchError::Kind::Timeout: return zuv::ErrorKind::Timeout;
    case SearchError::Kind::NoEngines: return zuv::ErrorKind::Config;
    case SearchError::Kind::InvalidQuery:
    case SearchError::Kind::Url: return zuv::ErrorKind::Invalid;
    case SearchError::Kind::Browser:
    case SearchError::Kind::Other: return zuv::ErrorKind::Internal;
  }
  // Reached only by a value outside the enumeration, since each named kind returns above.
  return zuv::ErrorKind::Internal;
}
}  // namespace

// A given kind wins over the table, so an Http error may carry something other than Unavailable.
SearchError::SearchError(Kind kind, std::string text, std::optional<zuv::ErrorKind> common)
    : zuv::Error(common.value_or(common_kind(kind)), std::move(text)), kind_(kind) {}

SearchError SearchError::http(std::string_view client_error, zuv::ErrorKind common) {
  return SearchError(Kind::Http, fmt::format("HTTP request failed: {}", client_error), common);
}

// A timed-out download keeps kind() Timeout while variant() says Http.
SearchError SearchError::http(const zuv::Error& cause) { return http(cause.message(), cause.kind()); }

SearchError SearchError::parse(std::string_view detail) {
  return SearchError(Kind::Parse, fmt::format("Failed to parse response: {}", detail));
}

SearchError SearchError::no_engines() { return SearchError(Kind::NoEngines, "No search engines configured"); }

SearchError SearchError::invalid_query(std::string_view detail) {
  return SearchError(Kind::InvalidQuery, fmt::format("Invalid query: {}", detail));
}


}  // namespace zuv_search
