// The "web_search" and "web_fetch" tools end to end, against loopback
// fixture servers (engines pointed at them through the search settings) and
// a loopback proxy standing in for the outside world.
#include <gtest/gtest.h>

#include <memory>

#include "config/config.hpp"
#include "cpp/search/fixtures.hpp"
#include "cpp/search/proxy_env.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "tools/builtin/internal/web_fetch.hpp"
#include "tools/builtin/internal/web_search.hpp"

using zuv::Value;
using zuv::testing::HttpServer;
using zuv::testing::ProxyEnv;
using zuv::testing::RecordedRequest;
using zuv::testing::Reply;
using zuv::tools::ToolContext;
using zuv::tools::ToolOutput;
using zuv::tools::builtin::WebFetchTool;
using zuv::tools::builtin::WebSearchTool;
using Level = zuv::platform::log::Level;
namespace fixtures = zuv::testing::fixtures;

namespace {

// Engines answer by path: DuckDuckGo, Brave and Wikipedia pages share one server.
Reply engine_pages(const RecordedRequest& r) {
  // Paths are compared whole, so a match depends on path() leaving out the query string of an API
  // call such as Wikipedia's. Anything unmatched gets an empty 404.
  std::string p = r.path();
  if (p == "/html/") return Reply::status(200, fixtures::kDuckDuckGoPage, {{"Content-Type", "text/html"}});
  if (p == "/search") return Reply::status(200, fixtures::kBravePage, {{"Content-Type", "text/html"}});
  // The reply carries a title and a page id but no address, so the engine has to build the link
  // itself from its base URL and the title: "Plain page" becomes /wiki/Plain_page. The bold tags
  // let the tests see that snippets lose their markup.
  if (p == "/w/api.php") return Reply::json(200, R"({"query":{"search":[
      {"title":"Plain page","pageid":1,"snippet":"wiki <b>snippet</b>"}]}})");
  return Reply::status(404, "");
}

// Builds a context whose search settings send each named engine to the same fixture server. An
// engine left out of the map gets no entry at all, which the tool treats differently from an entry
// that is disabled: the first may still be asked at its real host, the second is skipped.
ToolContext context_with(const HttpServer& server, std::map<std::string, bool> engines, std::uint64_t timeout = 10) {
  auto cfg = std::make_shared<zuv::config::SearchConfig>();
  cfg->timeout = timeout;
  for (auto [name, enabled] : engines) {
    zuv::config::SearchEngineConfig e;
    e.enabled = enabled;
    e.base_url = server.url();
    cfg->engine[name] = e;
  }
  ToolContext ctx(std::filesystem::temp_directory_path());
  ctx.search_config = cfg;
  return ctx;
}

// Runs the tool to its end on the calling thread. The temporary tool lives until the full
// expression is done, so it outlasts the operation that block_on waits for.
ToolOutput search(const Value& args, const ToolContext& ctx) { return zuv::platform::block_on(WebSearchTool().execute(args, ctx)); }

}  // namespace

TEST(WebSearchTool, DescribesItself) {
  WebSearchTool t;
  EXPECT_EQ(t.name(), "web_search");
  Value p = t.parameters();
  EXPECT_EQ(p["required"], Value::array({"query"}));
  EXPECT_EQ(p["properties"]["format"]["enum"], Value::array({"text", "json"}));
  EXPECT_EQ(p["examples"][1], (Value{{"query", "ZUV Code GitHub"}, {"engines", "ddg,wiki"}, {"limit", 5}, {"format", "json"}}));
  // rfind with position 0 can match only at the start, so this is a prefix check. It pins the
  // order of the serialized keys, which comparing parsed values would not notice.
  EXPECT_EQ(p.dump().rfind("{\"additionalProperties\":false,\"examples\":", 0), 0u);
}

TEST(WebSearchTool, MergesEnginesAndRendersText) {
  HttpServer server;
  server.set_handler(engine_pages);
  auto ctx = context_with(server, {{"ddg", true}, {"wiki", true}, {"brave", false}});
  // The padded query shows that the heading repeats the argument as it was given, spaces included.
  auto out = search(Value{{"query", "  plain page "}}, ctx);
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_EQ(server.request_count(), 2u);  // brave is disabled in the settings
  // The Wikipedia hit links to server/wiki/Plain_page; DuckDuckGo's to plain.example.net:
  // three hits, ranked by score (Wikipedia's weight 1.2 at rank 1 wins).
  std::string want_head = "Search results for \"  plain page \" (3 results, ";
  // Only the fixed part of the heading is compared; the text after the count is left out of the
  // check.
  EXPECT_EQ(out.content.substr(0, want_head.size()), want_head);
  // Each hit is a block of title, URL, snippet and source, closed by a blank line. The number in
  // front fixes the rank, so finding the block also proves its place in the order.
  std::size_t first = out.content.find("1. Plain page\n   URL: " + server.url() + "/wiki/Plain_page\n   wiki snippet\n   (via Wikipedia)\n\n");
  std::size_t second = out.content.find("2. Example Docs\n   URL: https://example.org/docs?a=1\n   The docs & guides.\n   (via DuckDuckGo)\n\n");
  EXPECT_NE(first, std::string::npos) << out.content;
  EXPECT_NE(second, std::string::npos) << out.content;
  // A hit without a snippet keeps its snippet line, which then holds nothing but the three spaces
  // of indent.
  EXPECT_NE(out.content.find("3. Plain page\n   URL: https://plain.example.net/page\n   \n   (via DuckDuckGo)\n\n"),
            std::string::npos);
  EXPECT_EQ(out.content.find("Engine errors"), std::string::npos);
}

TEST(WebSearchTool, JsonRenderingAndDuplicates) {
  HttpServer server;
  server.set_handler(engine_pages);
  auto ctx = context_with(server, {{"ddg", true}});
  // Naming the engine twice makes the same page come back twice, and the limit of 1 then cuts the
  // merged list to its best entry.
  auto out = search(Value{{"query", "q"}, {"engines", "ddg, ddg"}, {"format", "json"}, {"limit", 1}}, ctx);
  ASSERT_TRUE(out.success) << out.content;
  Value v = Value::parse(out.content);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["url"], "https://example.org/docs?a=1");
  // The engine is listed once although it was named twice: merging by address adds to the score
  // but does not repeat the name.
  EXPECT_EQ(v[0]["engines"], Value::array({"DuckDuckGo"}));
  EXPECT_DOUBLE_EQ(v[0]["score"].get<double>(), 2.0);  // one engine name, ranks 1 and 1
  // Offset 4 follows from the two-space indent: "[", a newline and two spaces come before the
  // first "{". The match also fixes "content" ahead of "engines" and an ampersand that is not
  // escaped.
  EXPECT_EQ(out.content.find("{\n    \"content\": \"The docs & guides.\",\n    \"engines\": [\n"), 4u) << out.content;
  // Upper-case JSON is the text form.
  EXPECT_EQ(search(Value{{"query", "q"}, {"engines", "ddg"}, {"format", "JSON"}}, ctx).content.rfind("Search results", 0), 0u);
}

TEST(WebSearchTool, ArgumentsAndTheirLimits) {
  HttpServer server;
  server.set_handler(engine_pages);
  auto ctx = context_with(server, {{"ddg", true}});
  struct Case {
    Value args;
    std::string prefix;
    bool success;
  };
  // The fixture page yields two hits, so "(2 results" means that the limit did not cut anything. A
  // limit of -3 or the string "1" is ignored rather than refused, whereas a numeric 1 gives one
  // hit. A limit of 0 is honoured and leaves none, which still counts as success. Arguments that
  // are not an object are reported like a missing query, and the engine error quotes the list
  // exactly as it was passed.
  const std::vector<Case> cases = {
      {Value::array(), "query parameter is required", false},
      {Value{{"query", 5}}, "query parameter is required", false},
      {Value{{"query", " \t"}}, "query must not be empty", false},
      {Value{{"query", "q"}, {"engines", "nope, , x"}}, "No valid engines found in: nope, , x", false},
      {Value{{"query", "q"}, {"limit", 0}}, "No results found for query: \"q\"", true},
      {Value{{"query", "q"}, {"limit", -3}}, "Search results for \"q\" (2 results", true},
      {Value{{"query", "q"}, {"limit", "1"}}, "Search results for \"q\" (2 results", true},
      {Value{{"query", "q"}, {"limit", 1}}, "Search results for \"q\" (1 results", true},
      {Value{{"query", "q"}, {"limit", 80}, {"timeout", 300}}, "Search results for \"q\" (2 results", true},
  };
  for (const auto& c : cases) {
    auto out = search(c.args, ctx);
    EXPECT_EQ(out.success, c.success) << c.args.dump();
    EXPECT_EQ(out.content.substr(0, c.prefix.size()), c.prefix) << c.args.dump() << "\n" << out.content;
    EXPECT_FALSE(out.metadata);
  }
  // An empty outcome is the same plain sentence in both formats, so a caller asking for JSON can't
  // count on being able to parse the output.
  EXPECT_EQ(search(Value{{"query", "q"}, {"limit", 0}, {"format", "json"}}, ctx).content, "No results found for query: \"q\"");
}

TEST(WebSearchTool, EngineSelectionFromSettingsAndArguments) {
  HttpServer server;
  server.set_handler(engine_pages);
  zuv::testing::LogCapture logs;
  // Settings that enable nothing give an empty default list.
  auto none = context_with(server, {{"ddg", false}});
  // The settings exist but enable nothing, so the tool fails instead of falling back to the pair
  // of engines it uses when there are no settings.
  auto out = search(Value{{"query", "q"}}, none);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, "No valid engines found in: ");
  EXPECT_TRUE(logs.contains(Level::Warn, "Unknown or unavailable search engine: "));
  // Named but disabled: skipped; named without an entry: added (at its real
  // host, reached here through the loopback proxy below).
  HttpServer proxy;
  // Refusing each request with 403 keeps the tunnel from opening, so the real host is named to the
  // proxy but not contacted through it.
  proxy.set_handler([](const RecordedRequest&) { return Reply::status(403, ""); });
  ProxyEnv env({{"ALL_PROXY", proxy.url()}});
  // The search above has already logged a warning about an engine; clearing makes the checks below
  // depend on the next search alone.
  logs.clear();
  // The spaces around the names must be trimmed for "ddg" to be matched with its disabled entry
  // and "wiki" to be recognised.
  out = search(Value{{"query", "q"}, {"engines", " ddg ,wiki, bogus"}}, none);
  EXPECT_TRUE(out.success);
  EXPECT_TRUE(logs.contains(Level::Debug, "Skipping disabled engine: ddg"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Unknown or unavailable search engine: bogus"));
  // One request means that neither the disabled engine nor the unknown one went out. The assertion
  // is fatal because request(0) is read next.
  ASSERT_EQ(proxy.request_count(), 1u);
  // An HTTPS address behind an HTTP proxy starts with CONNECT and a host:port target, which
  // reveals the chosen host before any search data is sent.
  EXPECT_EQ(proxy.request(0).method, "CONNECT");
  EXPECT_EQ(proxy.request(0).target, "en.wikipedia.org:443");
  // An engine that can't be reached does not fail the tool: the output stays a success, says that
  // nothing was found and lists the reason under the engine's display name.
  EXPECT_EQ(out.content.rfind("No results found for query: \"q\"\nEngine errors:\n  - Wikipedia: HTTP request failed: ", 0), 0u)
      << out.content;
  EXPECT_EQ(out.content.back(), '\n');
}

TEST(WebSearchTool, WithoutSettingsAsksDuckDuckGoAndWikipedia) {
  HttpServer proxy;
  proxy.set_handler([](const RecordedRequest&) { return Reply::status(403, ""); });
  ProxyEnv env({{"ALL_PROXY", proxy.url()}});
  // This context is given no search settings, unlike those from context_with, so the tool has to
  // choose its own engines and their real hosts.
  ToolContext ctx(std::filesystem::temp_directory_path());
  auto out = search(Value{{"query", "q"}}, ctx);
  EXPECT_TRUE(out.success);
  // A set makes the check independent of the order in which the two engines reach the proxy.
  std::set<std::string> targets;
  for (const auto& r : proxy.requests()) targets.insert(r.target);
  EXPECT_EQ(targets, (std::set<std::string>{"html.duckduckgo.com:443", "en.wikipedia.org:443"}));
  EXPECT_NE(out.content.find("  - DuckDuckGo: HTTP request failed: "), std::string::npos);
  EXPECT_NE(out.content.find("  - Wikipedia: HTTP request failed: "), std::string::npos);
}

TEST(WebSearchTool, EngineErrorsFollowTheResults) {
  HttpServer server;
  server.set_handler(engine_pages);
  std::string dead;
  {
    // The server is destroyed at the end of this block while its address is kept, which leaves a
    // loopback URL with nothing behind it, and so a connection that fails without touching the
    // network.
    HttpServer gone;
    dead = gone.url();
  }
  auto ctx = context_with(server, {{"ddg", true}});
  // The changes go into a copy, which then replaces the settings held by the context.
  auto cfg = std::make_shared<zuv::config::SearchConfig>(*ctx.search_config);
  // Indexing creates the "wiki" entry, and only its address is set. The test therefore also relies
  // on a new entry being enabled by default; a disabled one would be skipped and report no error.
  cfg->engine["wiki"].base_url = dead;
  ctx.search_config = cfg;
  auto out = search(Value{{"query", "q"}, {"engines", "ddg,wiki"}}, ctx);
  ASSERT_TRUE(out.success);
  // Three newlines stand before the heading: two close the last hit and one more sets the error
  // list apart.
  EXPECT_NE(out.content.find("(via DuckDuckGo)\n\n\nEngine errors:\n  - Wikipedia: HTTP request failed: "), std::string::npos)
      << out.content;
}

TEST(WebSearchTool, ProxyArgumentIsOnlyNoted) {
  HttpServer server;
  server.set_handler(engine_pages);
  auto ctx = context_with(server, {{"ddg", true}});
  zuv::testing::LogCapture logs;
  auto out = search(Value{{"query", "q"}, {"proxy", " socks5://127.0.0.1:1080 "}}, ctx);
  EXPECT_TRUE(out.success);
  // The exact count shows that a well-formed proxy value, once its spaces are trimmed, is noted
  // once and that nothing else in the search warns.
  EXPECT_EQ(logs.at(Level::Warn).size(), 1u);
  EXPECT_TRUE(logs.contains(Level::Warn, "Proxy configuration is temporarily disabled due to API changes"));
  logs.clear();
  // Values that don't parse as a proxy are dropped without a warning: this one has no port, and
  // 99999 in the next is above the highest port, 65535.
  search(Value{{"query", "q"}, {"proxy", "http://no-port"}}, ctx);
  search(Value{{"query", "q"}, {"proxy", "h:99999"}}, ctx);
  EXPECT_TRUE(logs.at(Level::Warn).empty());
  EXPECT_EQ(server.request_count(), 3u);  // the searches went direct
}

// ---- web_fetch -----------------------------------------------------------------

namespace {

// Runs the fetch to completion with a bare context; the tool gets no search settings here.
ToolOutput fetch(const Value& args) {
  return zuv::platform::block_on(WebFetchTool().execute(args, ToolContext(std::filesystem::temp_directory_path())));
}

const std::string kArticle =
    "<html><head><title>T</title></head><body><h1>Heading</h1><p>Para with <a href=\"https://x.example/\">a "
    "link</a>.</p><ul><li>item</li></ul></body></html>";

}  // namespace

TEST(WebFetchTool, DescribesItself) {
  WebFetchTool t;
  EXPECT_EQ(t.name(), "web_fetch");
  EXPECT_EQ(t.description(),
            "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. 5MB "
            "response size limit. Configurable timeout (max 120 seconds).");
  Value p = t.parameters();
  EXPECT_EQ(p["properties"]["format"]["enum"], Value::array({"markdown", "text", "html"}));
  EXPECT_EQ(p["examples"][1]["timeout"], 15);
}

TEST(WebFetchTool, FormatsByContentType) {
  // With no variables given, requests are meant to go straight to the loopback server; a proxy
  // taken from the surrounding environment would receive them instead.
  ProxyEnv env;
  HttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    std::string p = r.path();
    if (p == "/page") return Reply::status(200, kArticle, {{"Content-Type", "text/html; charset=utf-8"}});
    // The byte E9 is "é" in ISO-8859-1 but not valid UTF-8 by itself, so the expected C3 A9
    // appears only if the body is really converted.
    if (p == "/latin") return Reply::status(200, "<p>caf\xE9</p>", {{"Content-Type", "text/html; charset=iso-8859-1"}});
    // The mixed case is deliberate input: the type is compared by case, so this body is not taken
    // for HTML and its tags come through untouched.
    if (p == "/upper") return Reply::status(200, "<p>x</p>", {{"Content-Type", "Text/HTML"}});
    if (p == "/gzip")
      return Reply::status(200, zuv::testing::gzip(kArticle), {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}});
    if (p == "/br")
      return Reply::status(200, zuv::testing::brotli_stored(kArticle),
                           {{"Content-Type", "text/html"}, {"Content-Encoding", "br"}});
    // The JSON value contains a tag, so running it through the HTML conversion by mistake would
    // change the output.
    return Reply::json(200, R"({"a": "<b>"})");
  });
  const std::string md = "# Heading\n\nPara with [a link](https://x.example/).\n\n- item\n";
  // The text form drops the link's address and the heading mark, and uses "*" for bullets where
  // Markdown has "-".
  const std::string text = "Heading\n\nPara with a link.\n\n* item\n";
  struct Case {
    std::string path;
    Value format;
    std::string want;
  };
  // Unknown names and other spellings such as "MARKDOWN" fall back to Markdown without an error.
  // The "html" format returns the markup as it came, apart from decoding the character set.
  const std::vector<Case> cases = {
      {"/page", Value(), md},
      {"/page", "markdown", md},
      {"/page", "MARKDOWN", md},
      {"/page", "json", md},
      {"/page", "text", text},
      {"/page", "html", kArticle},
      {"/gzip", "markdown", md},
      {"/br", "text", text},
      {"/latin", "html", "<p>caf\xC3\xA9</p>"},  // decoded by the charset of the header
      {"/upper", "markdown", "<p>x</p>"},
      {"/data.json", "markdown", R"({"a": "<b>"})"},
      {"/data.json", "text", R"({"a": "<b>"})"},
  };
  for (const auto& c : cases) {
    Value args{{"url", server.url() + c.path}};
    // A null format stands for leaving the argument out, so the first case tests the default and
    // not an explicit null.
    if (!c.format.is_null()) args["format"] = c.format;
    auto out = fetch(args);
    EXPECT_TRUE(out.success) << c.path << " " << out.content;
    EXPECT_EQ(out.content, c.want) << c.path << " " << c.format.dump();
  }
  EXPECT_EQ(server.request(0).header("user-agent").value_or(""), "zuv-code/0.7");
}

TEST(WebFetchTool, RefusalsAndFailures) {
  ProxyEnv env;
  HttpServer server;
  server.set_handler([&](const RecordedRequest& r) {
    if (r.path() == "/missing") return Reply::status(404, "nope");
    // 599 has no registered reason phrase, which brings out the placeholder text in the message.
    if (r.path() == "/odd") return Reply::status(599, "");
    // The first address passes the tool's own prefix check, so these two replies test that the
    // scheme is checked again when a redirect is followed.
    if (r.path() == "/to-ftp") return Reply::status(301, "", {{"Location", "ftp://127.0.0.1/x"}});
    if (r.path() == "/to-file") return Reply::status(302, "", {{"Location", "file:///etc/passwd"}});
    if (r.path() == "/hop") return Reply::status(302, "", {{"Location", "/page"}});
    return Reply::status(200, "<p>ok</p>", {{"Content-Type", "text/html"}});
  });
  std::string base = server.url();
  struct Case {
    Value args;
    std::string prefix;
    bool success;
  };
  const std::vector<Case> cases = {
      {Value::array(), "url parameter is required", false},
      {Value{{"url", 7}}, "url parameter is required", false},
      {Value{{"url", "HTTP://x"}}, "URL must start with http:// or https://", false},
      {Value{{"url", "ftp://127.0.0.1/"}}, "URL must start with http:// or https://", false},
      {Value{{"url", "http://"}}, "Failed to fetch URL http://: ", false},
      {Value{{"url", base + "/missing"}}, "HTTP 404 Not Found for URL: " + base + "/missing", false},
      {Value{{"url", base + "/odd"}}, "HTTP 599 <unknown status code> for URL: " + base + "/odd", false},
      {Value{{"url", base + "/to-ftp"}}, "Failed to fetch URL " + base + "/to-ftp: ", false},
      {Value{{"url", base + "/to-file"}}, "Failed to fetch URL " + base + "/to-file: ", false},
      {Value{{"url", base + "/hop"}, {"format", "text"}}, "ok\n", true},
  };
  for (const auto& c : cases) {
    auto out = fetch(c.args);
    EXPECT_EQ(out.success, c.success) << c.args.dump() << " " << out.content;
    // Comparing the prefix leaves out the transport's own reason, which follows the colon in the
    // fetch failures.
    EXPECT_EQ(out.content.substr(0, c.prefix.size()), c.prefix) << c.args.dump() << " " << out.content;
  }
}

// Links and images come out absolute: against the page's <base href> and
// the address that answered after redirects, which the model would
// otherwise take for the address it asked for.
TEST(WebFetchTool, LinksAreAbsoluteAgainstTheBaseAndTheFinalAddress) {
  ProxyEnv env;
  HttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    const std::string html = "text/html; charset=utf-8";
    if (r.path() == "/dir/page")
      return Reply::status(200, "<head><base href=\"/docs/v2/\"></head><a href=\"guide.html\">guide</a>",
                           {{"Content-Type", html}});
    if (r.path() == "/old") return Reply::status(302, "", {{"Location", "/new/dir/page"}});
    // The character reference is 2^32 + 67. Cut to 32 bits it would turn into 67, the letter "C";
    // the tests expect U+FFFD, the bytes EF BF BD, in its place.
    if (r.path() == "/new/dir/page")
      return Reply::status(200, "<a href=\"x.html\">x</a> <img src=\"../i.png\" alt=i> &#4294967363;",
                           {{"Content-Type", html}});
    return Reply::status(404, "");
  });
  const std::string base = server.url();
  struct Case {
    std::string path, format, want;
  };
  // The base "/docs/v2/" is itself relative and takes its host from the page. After the redirect,
  // "x.html" resolves against /new/dir/page to /new/dir/x.html, and "../i.png" climbs one level to
  // /new/i.png. The html format leaves both links relative and the reference undecoded.
  const std::vector<Case> cases = {
      {"/dir/page", "markdown", "[guide](" + base + "/docs/v2/guide.html)\n"},
      {"/old", "markdown", "[x](" + base + "/new/dir/x.html) ![i](" + base + "/new/i.png) \xEF\xBF\xBD\n"},
      {"/old", "text", "x \xEF\xBF\xBD\n"},
      {"/old", "html", "<a href=\"x.html\">x</a> <img src=\"../i.png\" alt=i> &#4294967363;"},
  };
  for (const auto& c : cases) {
    auto out = fetch(Value{{"url", base + c.path}, {"format", c.format}});
    EXPECT_TRUE(out.success) << out.content;
    EXPECT_EQ(out.content, c.want) << c.path << " " << c.format;
  }
}

TEST(WebFetchTool, SizeLimit) {
  ProxyEnv env;
  HttpServer server;
  const std::size_t max = zuv::tools::builtin::kWebFetchMaxBytes;
  // Queued replies are used in order, so the fetch of /a has to come before that of /b. This body
  // is exactly at the limit and must still be accepted.
  server.enqueue(Reply::status(200, std::string(max, 'a'), {{"Content-Type", "text/plain"}}));
  // A chunked reply announces no total length, so the limit has to be applied while reading. The
  // two halves reach exactly 5242880 bytes, "bb" goes 2 over, and the last chunk would bring the
  // total to 10485762.
  server.enqueue(Reply::chunked(200, {{"Content-Type", "text/plain"}},
                                {std::string(max / 2, 'b'), std::string(max / 2, 'b'), "bb", std::string(max, 'b')}));
  auto exact = fetch(Value{{"url", server.url() + "/a"}});
  EXPECT_TRUE(exact.success);
  EXPECT_EQ(exact.content.size(), max);
  auto big = fetch(Value{{"url", server.url() + "/b"}});
  EXPECT_FALSE(big.success);
  const std::string prefix = "Response too large: ";
  ASSERT_EQ(big.content.substr(0, prefix.size()), prefix);
  // stoul stops at the space before "bytes", so it reads just the count.
  std::size_t got = std::stoul(big.content.substr(prefix.size()));
  // The count depends on how the data arrives, so only bounds are checked: over the limit, yet
  // below the full 2 * max + 2, which shows that reading stopped early.
  EXPECT_GE(got, max + 1);
  EXPECT_LT(got, 2 * max + 2);
  EXPECT_NE(big.content.find(" bytes (max: 5242880 bytes)"), std::string::npos);
}

TEST(WebFetchTool, TimeLimitAndProxy) {
  ProxyEnv direct;
  HttpServer server;
  // The head promises 10 bytes and only the 4 of "part" follow, so the request succeeds as far as
  // the headers and fails while the body is read. That is why the message differs from "Failed to
  // fetch URL".
  server.enqueue(Reply::raw(zuv::testing::response_head(200, {{"Content-Type", "text/plain"}, {"Content-Length", "10"}}) + "part"));
  auto t0 = std::chrono::steady_clock::now();
  auto mid_body = fetch(Value{{"url", server.url() + "/slow-body"}, {"timeout", 1}});
  EXPECT_FALSE(mid_body.success);
  EXPECT_EQ(mid_body.content.rfind("Failed to read response body: ", 0), 0u) << mid_body.content;
  // The bound is loose enough for a slow machine but still shows that the fetch does not hang on
  // the missing bytes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A zero limit has run out before anything is sent, every time.
  HttpServer quick;
  const std::string quick_url = quick.url() + "/page";
  for (int i = 0; i < 3; ++i) {
    // A good reply is waiting each time, so a request that did slip out would succeed and break
    // the checks below.
    quick.enqueue(Reply::status(200, "fast", {{"Content-Type", "text/plain"}}));
    auto zero = fetch(Value{{"url", quick_url}, {"timeout", 0}});
    EXPECT_FALSE(zero.success);
    EXPECT_EQ(zero.content,
              "Failed to fetch URL " + quick_url + ": Operation timed out after 0 milliseconds with 0 bytes received");
  }
  EXPECT_EQ(quick.requests().size(), 0u);

  HttpServer proxy;
  proxy.enqueue(Reply::status(200, "via proxy", {{"Content-Type", "text/plain"}}));
  // This second guard is set while the first is still alive; locals are destroyed in reverse
  // order, so this one is undone before the other.
  ProxyEnv env({{"ALL_PROXY", proxy.url()}});
  // The .invalid domain is reserved and does not resolve, so the page can come only from the
  // proxy.
  auto out = fetch(Value{{"url", "http://site.invalid/page"}, {"format", "text"}});
  EXPECT_TRUE(out.success) << out.content;
  EXPECT_EQ(out.content, "via proxy");
  // For plain HTTP the proxy receives the whole URL in the request line, with no CONNECT as in the
  // HTTPS searches.
  EXPECT_EQ(proxy.request(0).target, "http://site.invalid/page");
}

TEST(WebFetchTool, HtmlToTextFallback) {
  // Calls the converter directly, without a server; the result of a single paragraph ends in one
  // newline.
  EXPECT_EQ(zuv::tools::builtin::html_to_text("<p>a</p>"), "a\n");
}
