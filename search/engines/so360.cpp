/*
 * Turns a query into a 360 Search address and a downloaded result page into hits. The parse method
 * gives its selectors to visit_results, which calls the lambda for each result element; the lambda
 * appends to the local list what has both a title text and an address. Nothing is kept between
 * calls.
 */
#include "search/engines/so360.hpp"

#include <fmt/format.h>

namespace zuv_search {

std::string So360Parser::build_url(const std::string& base_url, const SearchQuery& query) const {
  std::string url = fmt::format("{}/s?q={}", base_url, percent_encode(query.query));
  // The first page sends no pn at all; page 3 adds "&pn=3".
  if (query.page > 1) url += fmt::format("&pn={}", query.page);
  return url;
}

std::vector<SearchResult> So360Parser::parse(std::string_view html, const std::string&) const {
  std::vector<SearchResult> out;
  visit_results(html, {"li.res-list", "h3 a", ".res-desc, .res-rich"},
                [&](const auto&, const auto& title, std::string snippet) {
                  if (!title) return;
                  std::string text = trimmed_text(*title);
                  // data-mdurl holds the real address; an empty one still wins.
                  auto md = title->attr("data-mdurl");
                  std::string url(md ? *md : title->attr("href").value_or(""));
                  if (!text.empty() && !url.empty())
                    out.push_back(make_hit(std::move(url), std::move(text), std::move(snippet)));
                });
  return out;
}

EngineConfig So360Parser::default_config() const {
  return {"360 Search", "360", {EngineCategory::General}, 1.0, 5, true, "https://www.so.com"};
}

}  // namespace zuv_search
