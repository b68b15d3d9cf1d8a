/*
 * Turns a query into an address for DuckDuckGo's HTML search and the returned page into hits.
 * Result links may point at a redirect address, so each passes through an unwrapping step that
 * recovers the percent-encoded target before the hit is made.
 */
#include "search/engines/duckduckgo.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace zuv_search {

namespace {

constexpr std::string_view kRedirectPrefix = "//duckduckgo.com/l/";
constexpr std::string_view kStrippedPrefix = "//duckduckgo.com/l/?uddg=";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative marks a character that is not a hex digit, which the decoder tests for.
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    // Both digits must lie inside the text, so a cut-off or malformed escape is copied as it
    // stands. "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string unwrap_duckduckgo_link(std::string_view href) {
  // substr clamps to the length, so an href shorter than the prefix is simply unequal and comes
  // back unchanged.
  if (href.substr(0, kRedirectPrefix.size()) != kRedirectPrefix) return std::string(href);
  std::string_view rest = href;
  while (rest.substr(0, kStrippedPrefix.size()) == kStrippedPrefix) rest.remove_prefix(kStrippedPrefix.size());
  std::string decoded = percent_decode(rest);
  // Decoding can yield arbitrary bytes; when they are not UTF-8 the original href is returned
  // instead.
  if (!zuv::platform::is_valid_utf8(decoded)) return std::string(href);
  return decoded.substr(0, decoded.find('&'));
}

std::string DuckDuckGoParser::build_url(const std::string& base_url, const SearchQuery& query) const {
  std::string url = fmt::format("{}/html/?q={}", base_url, percent_encode(query.query));
  // The offset counts hits in steps of 30: page 2 gives s=30, page 3 gives s=60.
  if (query.page > 1) url += fmt::format("&s={}", static_cast<std::uint32_t>(30u * (query.page - 1)));
  if (query.safe_search == SafeSearch::Moderate) url += "&kp=-1";
  if (query.safe_search == SafeSearch::Strict) url += "&kp=1";
  if (query.time_range) {
    // Indexed by the numeric value of TimeRange, so the letters must stay in the order Day, Week,
    // Month, Year.
    static constexpr const char* kLetters[] = {"d", "w", "m", "y"};
    url += fmt::format("&df={}", kLetters[static_cast<int>(*query.time_range)]);
  }
  return url;
}

std::vector<SearchResult> DuckDuckGoParser::parse(std::string_view html, const std::string&) const {
  std::vector<SearchResult> out;
  visit_results(html, {".result", ".result__title a", ".result__snippet"},
                [&](const auto&, const auto& title, std::string snippet) {
                  // The title element also carries the link, so without it there is no address to
                  // report.
                  if (!title) return;
                  std::string text = trimmed_text(*title);
                  std::string url = unwrap_duckduckgo_link(title->attr("href").value_or(""));
                  if (!text.empty() && !url.empty()) out.push_back(make_hit(std::move(url), std::move(text), std::move(snippet)));
                });
  return out;
}

EngineConfig DuckDuckGoParser::default_config() const {
  return {"DuckDuckGo", "ddg", {EngineCategory::General}, 1.0, 5, true, "https://html.duckduckgo.com"};
}

}  // namespace zuv_search
