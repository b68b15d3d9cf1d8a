/*
 * Builds the Sogou request and reads hits from the page that comes back. Both methods use the base
 * address: build_url puts the query after it, and parse puts it before links that begin with a
 * slash, so both need the same one. Result elements lacking a title or an address yield no hit.
 */
#include "search/engines/sogou.hpp"

#include <fmt/format.h>

namespace zuv_search {

std::string SogouParser::build_url(const std::string& base_url, const SearchQuery& query) const {
  std::string url = fmt::format("{}/web?query={}", base_url, percent_encode(query.query));
  if (query.page > 1) url += fmt::format("&page={}", query.page);
  return url;
}

std::vector<SearchResult> SogouParser::parse(std::string_view html, const std::string& base_url) const {
  std::vector<SearchResult> out;
  visit_results(html, {"div.vrwrap, div.rb", "h3 a, .vr-title a", ".str-text, .str_info, .space-txt"},
                [&](const auto&, const auto& title, std::string snippet) {
                  if (!title) return;
                  std::string text = trimmed_text(*title);
                  // A missing href becomes an empty string, which the check before make_hit drops.
                  std::string url(title->attr("href").value_or(""));
                  // Sogou links its hits through paths on its own origin.
                  if (url.starts_with("/")) url = base_url + url;
                  if (!text.empty() && !url.empty())
                    out.push_back(make_hit(std::move(url), std::move(text), std::move(snippet)));
                });
  return out;
}

EngineConfig SogouParser::default_config() const {
  return {"Sogou", "sogou", {EngineCategory::General}, 1.0, 5, true, "https://www.sogou.com"};
}

}  // namespace zuv_search
