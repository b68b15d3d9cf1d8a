/*
 * Turns a query into a Brave search address and the returned page into hits. Both steps work only
 * on strings and keep no state between calls; the download happens elsewhere.
 */
#include "search/engines/brave.hpp"

#include <fmt/format.h>

namespace zuv_search {

std::string BraveParser::build_url(const std::string& base_url, const SearchQuery& query) const {
  std::string url = fmt::format("{}/search?q={}", base_url, percent_encode(query.query));
  // The offset counts pages, not hits: page 3 gives offset=2, and the first page sends none.
  if (query.page > 1) url += fmt::format("&offset={}", query.page - 1);
  if (query.safe_search == SafeSearch::Moderate) url += "&safesearch=moderate";
  if (query.safe_search == SafeSearch::Strict) url += "&safesearch=strict";
  return url;
}

std::vector<SearchResult> BraveParser::parse(std::string_view html, const std::string&) const {
  // Compiled once here and reused for each result the visitor is handed.
  auto link = compile_selector("a[href^=\"http\"]");
  std::vector<SearchResult> out;
  visit_results(html, {"div.snippet[data-type=\"web\"]", ".search-snippet-title", ".generic-snippet .content, .snippet-description"},
                [&](const auto& result, const auto& title, std::string snippet) {
                  std::string text = title ? trimmed_text(*title) : std::string();
                  // The first absolute link inside the result supplies the address; without one
                  // the url stays empty and the test below drops the hit.
                  auto a = result.select_first(link);
                  std::string url(a ? a->attr("href").value_or("") : "");
                  if (!text.empty() && url.starts_with("http"))
                    out.push_back(make_hit(std::move(url), std::move(text), std::move(snippet)));
                });
  return out;
}

EngineConfig BraveParser::default_config() const {
  return {"Brave", "brave", {EngineCategory::General}, 1.0, 5, true, "https://search.brave.com"};
}

}  // namespace zuv_search
