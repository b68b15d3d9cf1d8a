#pragma once
// The result-page parser of 360 Search: request URL, selectors, defaults.
#include <string>
#include <string_view>
#include <vector>

#include "search/html_engine.hpp"

namespace zuv_search {

class So360Parser : public HtmlParser {
 public:
  std::string build_url(const std::string& base_url, const SearchQuery& query) const override;
  std::vector<SearchResult> parse(std::string_view html, const std::string& base_url) const override;
  EngineConfig default_config() const override;
};

}  // namespace zuv_search
