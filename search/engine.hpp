#pragma once
// The web search library's vocabulary: the Engine interface and its settings,
// the query, hit and answer records, the error type, and the page-download
// interface the engines use. Nothing here does I/O. What waits is awaited
// (platform::Async) under a loop and holds no thread while it waits.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace zuv_search {

enum class EngineCategory : std::uint8_t { General = 0 };
enum class SafeSearch : std::uint8_t { Off = 0, Moderate = 1, Strict = 2 };
enum class TimeRange : std::uint8_t { Day = 0, Week = 1, Month = 2, Year = 3 };

struct EngineConfig {
  std::string name;      // display name; the key of weights, health and hits
  std::string shortcut;  // how callers select the engine
  std::vector<EngineCategory> categories;
  double weight = 1.0;
  std::uint64_t timeout = 5;  // whole seconds per search
  bool enabled = true;
  // Scheme and host the engine's requests go to, e.g. "https://html.duckduckgo.com".
  std::string base_url;
};

struct SearchQuery {
  std::string query;
  std::vector<EngineCategory> categories{EngineCategory::General};
  std::vector<std::string> engines;  // shortcuts; when set they replace the category test
  std::uint32_t page = 1;
  SafeSearch safe_search = SafeSearch::Off;
  std::optional<TimeRange> time_range;

  SearchQuery() = default;
  explicit SearchQuery(std::string text) : query(std::move(text)) {}
};

struct SearchResult {
  std::string url;
  std::string title;
  std::string content;
  std::set<std::string> engines;
  std::vector<std::uint32_t> positions;  // 1-based ranks, one per time an engine returned it
  double score = 0.0;
};

struct SearchResults {
  std::vector<SearchResult> results;  // best first
  std::vector<std::pair<std::string, std::string>> errors;  // (engine name, message)
  std::size_t count = 0;
  std::uint64_t elapsed_ms = 0;
};

// The library's one error type; what() is the display text. variant() is the
// search's own variant; each is also one of the common error kinds
// (kind(): Timeout is Timeout, Parse Protocol, ...).
class SearchError : public zuv::Error {
 public:
  enum class Kind { Http, Parse, EngineSuspended, Timeout, NoEngines, InvalidQuery, Url, Browser, Other };

  Kind variant() const { return kind_; }

  static SearchError http(std::string_view client_error, zuv::ErrorKind common = zuv::ErrorKind::Unavailable);
  // A failed download: the client's message, and its kind (a time-out stays one).
  static SearchError http(const zuv::Error& cause);
  static SearchError parse(std::string_view detail);
  static SearchError no_engines();
  static SearchError invalid_query(std::string_view detail);

 private:
  SearchError(Kind kind, std::string text, std::optional<zuv::ErrorKind> common = std::nullopt);
  Kind kind_;
};

// One search engine. Immutable after construction; may serve several
// searches at once.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const EngineConfig& config() const = 0;
  // The hits in the engine's rank order; the await throws SearchError. A
  // cancelled token aborts the download (the search is then abandoned).
  // The query and the token must outlive the await.
  virtual zuv::platform::Async<std::vector<SearchResult>> search(
      const SearchQuery& query, const zuv::platform::CancellationToken& cancel) const = 0;

  const std::string& name() const { return config().name; }
  const std::string& shortcut() const { return config().shortcut; }
  double weight() const { return config().weight; }
  bool is_enabled() const { return config().enabled; }
};

// Downloads one page for the HTML engines.
class PageFetcher {
 public:
  virtual ~PageFetcher() = default;
  // The body as text in its declared charset, whatever the status. The await
  // throws SearchError (Http) when nothing usable comes back. The URL and the
  // token must outlive the await.
  virtual zuv::platform::Async<std::string> fetch(const std::string& url,
                                                  const zuv::platform::CancellationToken& cancel) const = 0;
};

using zuv::platform::percent_encode;

}  // namespace zuv_search
