/*
 * Runs one query against several search engines and formats the merged results as text or JSON.
 * execute takes the engine list from the argument, or else from the settings, and add_engines
 * turns it into engine objects name by name, skipping those it cannot use. The call fails for a
 * missing or blank query, for a list that yields no engine, or when the search throws a
 * SearchError. An engine that merely reports an error adds a line to the text answer. The settings
 * may be absent, so the helpers that take them accept null.
 */
#include "tools/builtin/internal/web_search.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

#include "config/config.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "search/engines/brave.hpp"
#include "search/engines/duckduckgo.hpp"
#include "search/engines/so360.hpp"
#include "search/engines/sogou.hpp"
#include "search/engines/wikipedia.hpp"
#include "search/proxy.hpp"
#include "search/search.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace log = platform::log;

namespace {

constexpr const char* kWebSearchLog = "zuv::tools::builtin::web_search";
constexpr std::uint64_t kDefaultLimit = 10;
constexpr std::uint64_t kMaxLimit = 50;
constexpr std::uint64_t kMaxSearchTimeout = 60;

// The engine of a shortcut, or null for an unknown one.
std::shared_ptr<const zuv_search::Engine> engine_for(const std::string& shortcut, const std::string& base_url) {
  using zuv_search::HtmlEngine;
  // Shortcuts are matched exactly, case included. base_url is empty when the settings give none
  // for the engine.
  if (shortcut == "ddg") return std::make_shared<HtmlEngine>(std::make_shared<zuv_search::DuckDuckGoParser>(), nullptr, base_url);
  if (shortcut == "brave") return std::make_shared<HtmlEngine>(std::make_shared<zuv_search::BraveParser>(), nullptr, base_url);
  if (shortcut == "sogou") return std::make_shared<HtmlEngine>(std::make_shared<zuv_search::SogouParser>(), nullptr, base_url);
  if (shortcut == "360" || shortcut == "so360")
    return std::make_shared<HtmlEngine>(std::make_shared<zuv_search::So360Parser>(), nullptr, base_url);
  if (shortcut == "wiki") return std::make_shared<zuv_search::Wikipedia>(nullptr, base_url);
  return nullptr;
}

// Parsed and dropped: searches never go through a proxy.
void note_proxy(std::string_view text) {
  using zuv_search::ProxyProtocol;
  ProxyProtocol protocol = ProxyProtocol::Http;
  for (auto [prefix, p] : {std::pair{std::string_view("socks5://"), ProxyProtocol::Socks5},
                           std::pair{std::string_view("https://"), ProxyProtocol::Https},
                           std::pair{std::string_view("http://"), ProxyProtocol::Http}}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      protocol = p;
      break;
    }
  }
  // Splitting at the last colon keeps colons inside the host: "[::1]:8080" gives the host "[::1]"
  // and the port 8080.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return;
  std::string_view port_text = text.substr(colon + 1);
  // from_chars does not accept a leading plus sign, so one is dropped first.
  if (port_text.starts_with("+")) port_text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole rest must be a number that fits 16 bits: "8080/" leaves a character over and "65536"
  // is out of range. Either ends the function without the warning below.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return;
  zuv_search::ProxyConfig proxy{std::string(text.substr(0, colon)), std::nullopt, std::nullopt, port, protocol};
  auto pool = zuv_search::ProxyPool::with_proxies({std::move(proxy)});
  log::warn(kWebSearchLog, "Proxy configuration is temporarily disabled due to API changes");
}

// Empty when no engine reported an error, otherwise it starts with a line break, so callers can
// append it without a check.
std::string engine_errors(const zuv_search::SearchResults& r) {
  if (r.errors.empty()) return {};
  std::string out = "\nEngine errors:\n";
  for (const auto& [engine, message] : r.errors) out += fmt::format("  - {}: {}\n", engine, message);
  return out;
}

// A set iterates in sorted order, so the names come out sorted, whatever order the engines
// answered in.
std::string join(const std::set<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// The engines the settings enable, or the built-in pair without settings.
std::string default_engines(const config::SearchConfig* settings) {
  if (!settings) return "ddg,wiki";
  std::string names;
  for (const auto& [name, entry] : settings->engine) {
    if (!entry.enabled) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  // Empty when the settings enable nothing. add_engines then finds no engine and execute reports a
  // failure; the built-in pair is not used instead.
  return names;
}

// The engine a name of the comma-separated list stands for, or null (logged)
// for one the settings disable, an unknown one or one that cannot be built.
std::shared_ptr<const zuv_search::Engine> listed_engine(const std::string& name,
                                                        const config::SearchConfig* settings) {
  // Stays null when there are no settings or they do not mention the name; such an engine can
  // still be used, with an empty base URL. An entry that is present and disabled blocks the engine
  // even when the caller asked for it by name.
  const config::SearchEngineConfig* entry = nullptr;
  if (settings) {
    auto it = settings->engine.find(name);
    if (it != settings->engine.end()) entry = &it->second;
  }
  if (entry && !entry->enabled) {
    log::debug(kWebSearchLog, fmt::format("Skipping disabled engine: {}", name));
    return nullptr;
  }
  std::shared_ptr<const zuv_search::Engine> engine;
  try {
    engine = engine_for(name, entry && entry->base_url ? *entry->base_url : std::string());
  } catch (const Error&) {
    // an engine whose HTTP client cannot be built counts as unavailable
  }
  if (!engine) log::warn(kWebSearchLog, fmt::format("Unknown or unavailable search engine: {}", name));
  return engine;
}

// Adds the listed engines to the search; false when none could be added.
bool add_engines(zuv_search::Search& search, std::string_view engine_list, const config::SearchConfig* settings) {
  bool added = false;
  // For "ddg, wiki" the first pass takes "ddg" (comma at 3); the second starts at 4 and trims "
  // wiki". On the last name comma is npos, so comma - start is at least the length left and substr
  // stops at the end of the list. An empty name, as after a trailing comma, matches no engine and
  // is skipped.
  for (std::size_t start = 0;;) {
    const std::size_t comma = engine_list.find(',', start);
    if (auto engine = listed_engine(std::string(platform::trim(engine_list.substr(start, comma - start))), settings)) {
      search.add_engine(std::move(engine));
      added = true;
    }
    if (comma == std::string_view::npos) return added;
    start = comma + 1;
  }
}

// shown must not exceed the number of results, which execute ensures. Unlike the text form, this
// one carries the scores but not the engine errors.
std::string json_listing(const zuv_search::SearchResults& results, std::size_t shown) {
  Value list = Value::array();
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& r = results.results[i];
    Value engines = Value::array();
    for (const auto& e : r.engines) engines.push_back(e);
    // JSON has no NaN or infinity, so such a score is written as null.
    list.push_back(Value{{"content", r.content},
                         {"engines", std::move(engines)},
                         {"score", std::isfinite(r.score) ? Value(r.score) : Value()},
                         {"title", r.title},
                         {"url", r.url}});
  }
  // With replace, bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw because of one bad result.
  return list.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string text_listing(const std::string& query, const zuv_search::SearchResults& results, std::size_t shown) {
  // The count is of the results listed, not of those found: 30 found with a limit of 10 reads "10
  // results".
  std::string out = fmt::format("Search results for \"{}\" ({} results, {}ms):\n\n", query, shown, results.elapsed_ms);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& r = results.results[i];
    out += fmt::format("{}. {}\n   URL: {}\n   {}\n   (via {})\n\n", i + 1, r.title, r.url, r.content,
                       join(r.engines, ", "));
  }
  out += engine_errors(results);
  return out;
}

}  // namespace

WebSearchTool::WebSearchTool()
    : BuiltinTool("web_search",
                  "Search the web using multiple search engines. Aggregates results from multiple engines (DuckDuckGo, "
                  "Wikipedia, Brave, Sogou, 360, etc.). Supports proxy configuration for anti-crawler protection. "
                  "Returns deduplicated and ranked results.") {}

Value WebSearchTool::parameters() const {
  Value format = property("string", "Optional. Output format. Default: text.");
  format["enum"] = Value::array({"text", "json"});
  return arguments_schema(
      {{"query", property("string", "Required. The search query. Always provide this exact field name: 'query'.")},
       {"engines", property("string",
                            "Optional. Comma-separated list of engines to use. Default: ddg,wiki. Available: ddg, "
                            "brave, wiki, sogou, 360.")},
       {"limit", property("integer", "Optional. Maximum number of results to return. Default: 10. Maximum: 50.")},
       {"timeout", property("integer", "Optional. Search timeout in seconds. Default: 10. Maximum: 60.")},
       {"proxy", property("string",
                          "Optional. Proxy URL, for example http://127.0.0.1:8080 or socks5://127.0.0.1:1080.")},
       {"format", std::move(format)}},
      {"query"},
      Value::array({Value{{"query", "open source licenses"}},
                    Value{{"query", "ZUV Code GitHub"}, {"engines", "ddg,wiki"}, {"limit", 5},
                          {"format", "json"}}}));
}

platform::Async<ToolOutput> WebSearchTool::execute(const Value& arguments, const ToolContext& context) const {
  const std::string* query = string_arg(arguments, "query");
  if (!query) co_return ToolOutput::error(required_message("query"));
  if (platform::trim(*query).empty()) co_return ToolOutput::error("query must not be empty");

  const config::SearchConfig* settings = context.search_config.get();
  const std::uint64_t default_timeout = settings ? settings->timeout : 10;
  const std::uint64_t limit = std::min(unsigned_arg(arguments, "limit").value_or(kDefaultLimit), kMaxLimit);
  // The cap applies to the configured default too: with 90 in the settings and no argument, the
  // search gets 60 seconds.
  const std::uint64_t timeout =
      std::min(unsigned_arg(arguments, "timeout").value_or(default_timeout), kMaxSearchTimeout);

  zuv_search::Search search;
  search.timeout = std::chrono::seconds(timeout);
  const std::string* engines_arg = string_arg(arguments, "engines");
  const std::string engine_list = engines_arg ? *engines_arg : default_engines(settings);
  if (!add_engines(search, engine_list, settings))
    co_return ToolOutput::error(fmt::format("No valid engines found in: {}", engine_list));

  // A proxy that does not parse neither fails the call nor changes the search.
  if (const std::string* proxy = string_arg(arguments, "proxy")) {
    std::string_view p = platform::trim(*proxy);
    if (!p.empty()) note_proxy(p);
  }

  zuv_search::SearchResults results;
  zuv_search::SearchQuery search_query(*query);
  try {
    results = co_await search.search(std::move(search_query));
  } catch (const zuv_search::SearchError& e) {
    co_return ToolOutput::error(fmt::format("Search failed: {}", e.what()));
  }
  const std::size_t shown = std::min<std::size_t>(results.results.size(), limit);
  // Finding nothing is a successful answer. The engine errors are appended so that a query without
  // matches can be told from engines that failed.
  if (shown == 0)
    co_return ToolOutput::ok(fmt::format("No results found for query: \"{}\"{}", *query, engine_errors(results)));
  const std::string* format = string_arg(arguments, "format");
  // Any other format value, or none, gives the text listing.
  if (format && *format == "json") co_return ToolOutput::ok(json_listing(results, shown));
  co_return ToolOutput::ok(text_listing(*query, results, shown));
}

}  // namespace zuv::tools::builtin
