#pragma once
// HtmlEngine: an engine that downloads a result page through a PageFetcher
// and reads hits out of it with a page-specific HtmlParser (URL building,
// CSS selectors, default settings). Also the helpers the parsers share.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "search/engine.hpp"

namespace zuv_search {

// The page-specific part of an HTML engine; stateless.
class HtmlParser {
 public:
  virtual ~HtmlParser() = default;
  // The request URL; `base_url` is the engine's scheme and host.
  virtual std::string build_url(const std::string& base_url, const SearchQuery& query) const = 0;
  // Hits in page order. Throws SearchError (Parse) when a selector does not compile.
  virtual std::vector<SearchResult> parse(std::string_view html, const std::string& base_url) const = 0;
  virtual EngineConfig default_config() const = 0;
};

class HtmlEngine : public Engine {
 public:
  // An empty `base_url` keeps the parser's default. Builds its own
  // HttpFetcher when `fetcher` is null (throws zuv::Error when it cannot).
  explicit HtmlEngine(std::shared_ptr<const HtmlParser> parser, std::unique_ptr<const PageFetcher> fetcher = nullptr,
                      std::string base_url = {});

  const EngineConfig& config() const override { return config_; }
  // Fetch errors pass through unchanged; the page's status is not examined.
  // The page is parsed on the runtime's work pool.
  zuv::platform::Async<std::vector<SearchResult>> search(
      const SearchQuery& query, const zuv::platform::CancellationToken& cancel) const override;

 private:
  EngineConfig config_;
  std::unique_ptr<const PageFetcher> fetcher_;
  std::shared_ptr<const HtmlParser> parser_;  // stateless: one may serve many engines
};

// Compiles a selector; throws SearchError (Parse) "Invalid CSS selector '{}': {}".
zuv::platform::html::Selector compile_selector(std::string_view text);
// The element's text with white space trimmed at both ends.
std::string trimmed_text(const zuv::platform::html::Element& element);
struct ResultSelectors {
  std::string_view result, title, snippet;
};
using ResultVisitor = std::function<void(const zuv::platform::html::Element& result,
                                         const std::optional<zuv::platform::html::Element>& title, std::string snippet)>;
// Parses the page, compiles the selectors (throwing like compile_selector) and
// calls `visit` for every result element in document order with its first
// title element and its first snippet's trimmed text ("" when none).
void visit_results(std::string_view html, const ResultSelectors& selectors, const ResultVisitor& visit);

// A hit with url, title and content set.
SearchResult make_hit(std::string url, std::string title, std::string content);

}  // namespace zuv_search
