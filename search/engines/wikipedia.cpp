/*
 * Searches through the MediaWiki API and turns its JSON answer into hits. The search method builds
 * the address, awaits the fetcher, decodes the body through the nested schemas below, and makes
 * one result per decoded entry. The schemas mirror the answer from the outside in: response,
 * query, list of entries.
 */
#include "search/engines/wikipedia.hpp"

#include <fmt/format.h>

#include "platform/json/json.hpp"

namespace zuv_search {

namespace json = zuv::json;

namespace {

struct WikiSearchResult {
  std::string title;
  std::string snippet;
  std::uint64_t pageid = 0;
};
struct WikiQuery {
  std::vector<WikiSearchResult> search;
};
struct WikiResponse {
  std::optional<WikiQuery> query;
};

// The pointer parameter only selects the overload by type. The schema is built on the first call
// and is static, so the returned reference stays valid.
const json::Schema<WikiSearchResult>& json_schema(const WikiSearchResult*) {
  static const auto s = json::Record<WikiSearchResult>("WikiSearchResult")
                            .field("title", &WikiSearchResult::title, json::required)
                            .field("snippet", &WikiSearchResult::snippet, json::required)
                            .field("pageid", &WikiSearchResult::pageid, json::required);
  return s;
}
const json::Schema<WikiQuery>& json_schema(const WikiQuery*) {
  static const auto s = json::Record<WikiQuery>("WikiQuery").field("search", &WikiQuery::search, json::required);
  return s;
}
// The query field is not marked required, so an answer without it decodes to an empty optional
// instead of failing.
const json::Schema<WikiResponse>& json_schema(const WikiResponse*) {
  static const auto s = json::Record<WikiResponse>("WikiResponse").field("query", &WikiResponse::query);
  return s;
}

}  // namespace

Wikipedia::Wikipedia(std::unique_ptr<const HttpFetcher> fetcher, std::string base_url)
    : config_{"Wikipedia", "wiki", {EngineCategory::General}, 1.2, 5, true, std::move(base_url)},
      language_("en"),
      fetcher_(fetcher ? std::move(fetcher) : std::make_unique<HttpFetcher>()) {
  // Members are initialised in declaration order, config_ before language_, so the default address
  // can only be formed here in the body.
  if (config_.base_url.empty()) config_.base_url = fmt::format("https://{}.wikipedia.org", language_);
}

zuv::platform::Async<std::vector<SearchResult>> Wikipedia::search(
    const SearchQuery& query, const zuv::platform::CancellationToken& cancel) const {
  std::string url = fmt::format("{}/w/api.php?action=query&list=search&srsearch={}&format=json&srlimit=10",
                                config_.base_url, percent_encode(query.query));
  // The offset counts hits, not pages: at ten per page, page 3 starts at 20.
  if (query.page > 1) url += fmt::format("&sroffset={}", static_cast<std::uint32_t>(10u * (query.page - 1)));
  auto response = co_await fetcher_->get(url, cancel);
  WikiResponse answer;
  try {
    answer = json::from_str<WikiResponse>(response.body);
  } catch (const zuv::Error& e) {
    throw SearchError::http(fmt::format("error decoding response body: {}", e.message()), zuv::ErrorKind::Protocol);
  }
  std::vector<SearchResult> out;
  if (!answer.query) co_return out;
  for (auto& hit : answer.query->search) {
    SearchResult r;
    // A copy, because the title itself is moved into the result below; "Graph theory" gives the
    // slug "Graph_theory".
    std::string slug = hit.title;
    for (char& c : slug)
      if (c == ' ') c = '_';
    r.url = fmt::format("{}/wiki/{}", config_.base_url, slug);
    r.title = std::move(hit.title);
    r.content = strip_html_tags(hit.snippet);
    out.push_back(std::move(r));
  }
  co_return out;
}

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (char c : text) {
    // "a <b>cat</b>" gives "a cat"; after a "<" that is never closed, the rest of the text is
    // dropped.
    if (c == '<') inside = true;
    else if (c == '>') inside = false;
    else if (!inside) out += c;
  }
  return out;
}

}  // namespace zuv_search
