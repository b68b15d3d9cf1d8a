#pragma once
// The encyclopedia engine: the full-text search action of the Wikipedia API
// of one language edition, read as JSON; hits link to the articles.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/engine.hpp"
#include "search/fetcher_http.hpp"

namespace zuv_search {

class Wikipedia : public Engine {
 public:
  // Requests go through the fetcher's client (its browser User-Agent). An
  // empty `base_url` means "https://{language}.wikipedia.org".
  explicit Wikipedia(std::unique_ptr<const HttpFetcher> fetcher = nullptr, std::string base_url = {});

  const EngineConfig& config() const override { return config_; }
  const std::string& language() const { return language_; }
  // At most 10 hits per page. Throws SearchError (Http) for a failed request
  // and for an answer that does not decode; an answer without "query" has no hits.
  zuv::platform::Async<std::vector<SearchResult>> search(
      const SearchQuery& query, const zuv::platform::CancellationToken& cancel) const override;

 private:
  EngineConfig config_;
  std::string language_;
  std::unique_ptr<const HttpFetcher> fetcher_;
};

// Drops everything from each "<" to the next ">" (both included), and every
// stray ">"; character references stay as they are.
std::string strip_html_tags(std::string_view text);

}  // namespace zuv_search
