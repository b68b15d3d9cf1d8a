/*
 * Carries an HTML engine from query to hits. The search method asks the parser for an address,
 * awaits the fetcher, then has the parser read the body on the work pool. Parsers in turn use
 * visit_results to find the elements and make_hit to fill each record.
 */
#include "search/html_engine.hpp"

#include <fmt/format.h>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "search/fetcher_http.hpp"

namespace zuv_search {

// config_ is declared before parser_, so the defaults are read before the parser pointer is moved
// away; swapping the two members would break this.
HtmlEngine::HtmlEngine(std::shared_ptr<const HtmlParser> parser, std::unique_ptr<const PageFetcher> fetcher,
                       std::string base_url)
    : config_(parser->default_config()),
      fetcher_(fetcher ? std::move(fetcher) : std::make_unique<HttpFetcher>()),
      parser_(std::move(parser)) {
  if (!base_url.empty()) config_.base_url = std::move(base_url);
}

zuv::platform::Async<std::vector<SearchResult>> HtmlEngine::search(
    const SearchQuery& query, const zuv::platform::CancellationToken& cancel) const {
  const std::string url = parser_->build_url(config_.base_url, query);
  // The body lives in the coroutine frame, so the pool task's reference to it holds until the
  // await ends.
  std::string body = co_await fetcher_->fetch(url, cancel);
  // A result page can be large: parsing it is CPU work.
  co_return co_await zuv::platform::on_work_pool([&] { return parser_->parse(body, config_.base_url); });
}

zuv::platform::html::Selector compile_selector(std::string_view text) {
  try {
    return zuv::platform::html::Selector::parse(text);
  } catch (const zuv::platform::html::SelectorError& e) {
    throw SearchError::parse(fmt::format("Invalid CSS selector '{}': {}", text, e.message()));
  }
}

std::string trimmed_text(const zuv::platform::html::Element& element) {
  return std::string(zuv::platform::trim(element.text()));
}

void visit_results(std::string_view html, const ResultSelectors& selectors, const ResultVisitor& visit) {
  auto doc = zuv::platform::html::Document::parse(html);
  // All three selectors compile before the loop, so a bad one throws before any visit.
  auto result = compile_selector(selectors.result);
  auto title = compile_selector(selectors.title);
  auto snippet = compile_selector(selectors.snippet);
  for (const auto& r : doc.select(result)) {
    auto s = r.select_first(snippet);
    visit(r, r.select_first(title), s ? trimmed_text(*s) : std::string());
  }
}

SearchResult make_hit(std::string url, std::string title, std::string content) {
  SearchResult r;
  r.url = std::move(url);
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

}  // namespace zuv_search
