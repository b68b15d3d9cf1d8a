#pragma once
// The result-page parser of DuckDuckGo (its HTML-only endpoint): request URL, selectors, defaults.
#include <string>
#include <string_view>
#include <vector>

#include "search/html_engine.hpp"

namespace zuv_search {

class DuckDuckGoParser : public HtmlParser {
 public:
  std::string build_url(const std::string& base_url, const SearchQuery& query) const override;
  std::vector<SearchResult> parse(std::string_view html, const std::string& base_url) const override;
  EngineConfig default_config() const override;
};

// A protocol-relative redirect link of DuckDuckGo's main host
// ("//duckduckgo.com/l/?uddg=<encoded>&...") as the address it carries; any
// other href unchanged.
std::string unwrap_duckduckgo_link(std::string_view href);

}  // namespace zuv_search
