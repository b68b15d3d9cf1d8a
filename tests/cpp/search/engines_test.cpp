// The five engines against a loopback server serving result pages written
// for the tests: request URLs, selectors and link rules, the encyclopedia
// API's JSON, and the fetcher's charsets, compressions, statuses and proxies.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "search/engines/brave.hpp"
#include "search/engines/duckduckgo.hpp"
#include "search/engines/so360.hpp"
#include "search/engines/sogou.hpp"
#include "search/engines/wikipedia.hpp"
#include "platform/runtime.hpp"
#include "search/proxy.hpp"
#include "proxy_env.hpp"
#include "support/http_server.hpp"

using namespace zuv_search;
using zuv::testing::HttpServer;
using zuv::testing::Reply;
namespace fixtures = zuv::testing::fixtures;

namespace {

// Nothing here cancels this token, so a search ends only with its own result or error.
const zuv::platform::CancellationToken kToken;

// The engine's search, awaited on this thread.
std::vector<SearchResult> search(const Engine& engine, const SearchQuery& q) {
  // Blocking here lets an exception thrown inside the coroutine reach the caller, which is why the
  // failure tests can wrap a plain call in try/catch.
  return zuv::platform::block_on(engine.search(q, kToken));
}

// The header names the charset, so fixture pages are decoded as UTF-8. Tests that need another
// charset or a compressed body build their Reply directly.
Reply html_page(const std::string& body, int status = 200) {
  return Reply::status(status, body, {{"Content-Type", "text/html; charset=utf-8"}});
}

// The server's own address serves as the engine's base URL, so the request built by the parser
// lands on the loopback server. Replies are served in the order they were queued, so a test must
// enqueue one before calling this.
std::vector<SearchResult> run(const std::shared_ptr<const HtmlParser>& parser, HttpServer& server, SearchQuery q = SearchQuery("q")) {
  return search(HtmlEngine(parser, nullptr, server.url()), q);
}

}  // namespace

TEST(EngineUrls, EachEngineEncodesPagesAndFilters) {
  // The query text holds characters that must be escaped. The letter é is two bytes in UTF-8 and
  // becomes %C3%A9, and the ampersand becomes %26 so that it cannot start a new parameter.
  auto q = [](std::uint32_t page, SafeSearch safe, std::optional<TimeRange> range) {
    SearchQuery query("a b/é&");
    query.page = page;
    query.safe_search = safe;
    query.time_range = range;
    return query;
  };
  const std::string b = "https://h";
  struct Case {
    std::string got, want;
  };
  // Paging differs by engine. DuckDuckGo sends a result offset, (3 - 1) * 30 = 60 for page 3,
  // while Brave sends a zero-based page, so page 2 gives offset=1. Sogou and 360 send the page
  // number itself. Pages 0 and 1 add no paging parameter. Only DuckDuckGo turns the time range
  // into a parameter, and Sogou and 360 leave out safe search as well.
  const std::vector<Case> cases = {
      {DuckDuckGoParser().build_url(b, q(3, SafeSearch::Strict, TimeRange::Week)),
       "https://h/html/?q=a%20b%2F%C3%A9%26&s=60&kp=1&df=w"},
      {DuckDuckGoParser().build_url(b, q(1, SafeSearch::Moderate, TimeRange::Year)),
       "https://h/html/?q=a%20b%2F%C3%A9%26&kp=-1&df=y"},
      {DuckDuckGoParser().build_url(b, q(0, SafeSearch::Off, std::nullopt)), "https://h/html/?q=a%20b%2F%C3%A9%26"},
      {BraveParser().build_url(b, q(2, SafeSearch::Moderate, TimeRange::Day)),
       "https://h/search?q=a%20b%2F%C3%A9%26&offset=1&safesearch=moderate"},
      {BraveParser().build_url(b, q(1, SafeSearch::Strict, std::nullopt)),
       "https://h/search?q=a%20b%2F%C3%A9%26&safesearch=strict"},
      {SogouParser().build_url(b, q(2, SafeSearch::Strict, TimeRange::Day)), "https://h/web?query=a%20b%2F%C3%A9%26&page=2"},
      {So360Parser().build_url(b, q(2, SafeSearch::Strict, TimeRange::Day)), "https://h/s?q=a%20b%2F%C3%A9%26&pn=2"},
      {So360Parser().build_url(b, q(1, SafeSearch::Off, std::nullopt)), "https://h/s?q=a%20b%2F%C3%A9%26"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A space becomes %20 rather than a plus sign, and a literal plus is escaped, so the two cannot
  // be confused when the server decodes the query.
  EXPECT_EQ(percent_encode("Az09-._~ +"), "Az09-._~%20%2B");
}

TEST(EngineDefaults, MatchTheirShortcutsAndHosts) {
  struct Case {
    EngineConfig c;
    std::string name, shortcut, base;
    double weight;
  };
  // Wikipedia alone has a weight above 1.0. The aggregator multiplies by the weight, so its hits
  // outrank those of another engine at the same position.
  const std::vector<Case> cases = {
      {DuckDuckGoParser().default_config(), "DuckDuckGo", "ddg", "https://html.duckduckgo.com", 1.0},
      {BraveParser().default_config(), "Brave", "brave", "https://search.brave.com", 1.0},
      {SogouParser().default_config(), "Sogou", "sogou", "https://www.sogou.com", 1.0},
      {So360Parser().default_config(), "360 Search", "360", "https://www.so.com", 1.0},
      {Wikipedia().config(), "Wikipedia", "wiki", "https://en.wikipedia.org", 1.2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.name, c.name);
    EXPECT_EQ(c.c.shortcut, c.shortcut);
    EXPECT_EQ(c.c.base_url, c.base);
    EXPECT_EQ(c.c.weight, c.weight);
    // The limit is in seconds: the metasearch test that gives an engine a limit of 1 expects the
    // search to take about one second.
    EXPECT_EQ(c.c.timeout, 5u);
    EXPECT_TRUE(c.c.enabled);
    EXPECT_EQ(c.c.categories, std::vector<EngineCategory>{EngineCategory::General});
  }
}

TEST(DuckDuckGo, ParsesTheResultPageAndUnwrapsRedirects) {
  HttpServer server;
  server.enqueue(html_page(fixtures::kDuckDuckGoPage));
  SearchQuery q("heat pump");
  q.page = 2;
  auto hits = run(std::make_shared<DuckDuckGoParser>(), server, q);
  EXPECT_EQ(server.request(0).target, "/html/?q=heat%20pump&s=30");
  EXPECT_EQ(server.request(0).header("user-agent").value_or(""), kBrowserUserAgent);
  // The length is pinned separately, so an edit to the user agent string fails here even though
  // the comparison above would still hold.
  EXPECT_EQ(std::string(kBrowserUserAgent).size(), 117u);
  // The page has three result blocks, but the advert has no title link and so yields no hit.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].url, "https://example.org/docs?a=1");  // cut at the first "&" after decoding
  EXPECT_EQ(hits[0].title, "Example Docs");
  EXPECT_EQ(hits[0].content, "The docs & guides.");
  // The engine leaves this set empty. The aggregator fills in engine names when it merges the
  // lists.
  EXPECT_TRUE(hits[0].engines.empty());
  EXPECT_EQ(hits[1].url, "https://plain.example.net/page");
  EXPECT_EQ(hits[1].title, "Plain page");
  // A missing snippet gives empty content and does not drop the hit.
  EXPECT_EQ(hits[1].content, "");
}

TEST(DuckDuckGo, LinkUnwrapping) {
  struct Case {
    std::string href, want;
  };
  // The redirect prefix is stripped repeatedly, so the nested link in the second case unwraps
  // twice. Escapes may use lower-case hex digits, and a plus sign stays a plus sign. Links without
  // the exact prefix come back unchanged: the direct link keeps its second parameter, and the
  // html.duckduckgo.com host does not count as a redirect.
  const std::vector<Case> cases = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fp&rut=1", "https://a.example/p"},
      {"//duckduckgo.com/l/?uddg=//duckduckgo.com/l/?uddg=https%3A%2F%2Fb.example", "https://b.example"},
      {"//duckduckgo.com/l/?uddg=https%3a%2f%2fc.example%2F%C3%A9+x", "https://c.example/é+x"},
      {"//duckduckgo.com/l/?uddg=%FF%FE", "//duckduckgo.com/l/?uddg=%FF%FE"},  // not UTF-8: left as it was
      {"https://direct.example/?a=1&b=2", "https://direct.example/?a=1&b=2"},
      {"//html.duckduckgo.com/l/?uddg=x", "//html.duckduckgo.com/l/?uddg=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_duckduckgo_link(c.href), c.want) << c.href;
}

TEST(Brave, KeepsWebResultsWithAbsoluteLinks) {
  HttpServer server;
  server.enqueue(html_page(fixtures::kBravePage));
  auto hits = run(std::make_shared<BraveParser>(), server);
  // Of the four blocks in the page, the relative link and the news block are left out.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].url, "https://brave.example/one");
  EXPECT_EQ(hits[0].title, "Brave One");
  EXPECT_EQ(hits[0].content, "First snippet");
  EXPECT_EQ(hits[1].url, "http://brave.example/two");
  // This snippet sits in a .snippet-description element and the first one in .content inside
  // .generic-snippet, so the parser has to accept both layouts.
  EXPECT_EQ(hits[1].content, "Second snippet");
}

TEST(Sogou, PrefixesRelativeLinksWithItsOrigin) {
  HttpServer server;
  server.enqueue(html_page(fixtures::kSogouPage));
  auto hits = run(std::make_shared<SogouParser>(), server);
  // The two hits use different containers, .vrwrap and .rb, with different snippet classes. The
  // third block has no heading link and is skipped.
  ASSERT_EQ(hits.size(), 2u);
  // The prefix is the base URL given to the engine, not a fixed host, which is why the expected
  // link starts with the test server's address.
  EXPECT_EQ(hits[0].url, server.url() + "/link?url=abc123");
  EXPECT_EQ(hits[0].title, "Sogou relative");
  EXPECT_EQ(hits[0].content, "Snippet one");
  EXPECT_EQ(hits[1].url, "https://sogou-hit.example/two");
  EXPECT_EQ(hits[1].content, "Snippet two");
}

TEST(So360, PrefersDataMdurl) {
  HttpServer server;
  server.enqueue(html_page(fixtures::kSo360Page));
  auto hits = run(std::make_shared<So360Parser>(), server);
  ASSERT_EQ(hits.size(), 2u);  // an empty data-mdurl is used, so that hit has no URL
  EXPECT_EQ(hits[0].url, "https://so360-hit.example/a");
  EXPECT_EQ(hits[0].content, "Desc one");
  EXPECT_EQ(hits[1].url, "https://so360-hit.example/b");
  EXPECT_EQ(hits[1].content, "Rich two");
}

TEST(HtmlEngines, ErrorPagesAreParsedAndDownloadFailuresPassThrough) {
  HttpServer server;
  server.enqueue(html_page("<html><body>blocked</body></html>", 503));
  server.enqueue(html_page(fixtures::kDuckDuckGoPage, 404));
  // The HTTP status does not decide the outcome: a 503 page without results gives an empty list,
  // and a 404 page with results is parsed as usual.
  EXPECT_TRUE(run(std::make_shared<BraveParser>(), server).empty());
  EXPECT_EQ(run(std::make_shared<DuckDuckGoParser>(), server).size(), 2u);
  std::string dead;
  {
    // The inner scope destroys the server, leaving an address where nothing listens any more, so
    // the connection fails. The URL is copied out first.
    HttpServer gone;
    dead = gone.url();
  }
  HtmlEngine engine(std::make_shared<DuckDuckGoParser>(), nullptr, dead);
  try {
    search(engine, SearchQuery("q"));
    // FAIL returns from the test body rather than throwing, so the catch clause below does not see
    // it.
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.variant(), SearchError::Kind::Http);
    // rfind with position 0 tests for a prefix. The rest of the message depends on the transport,
    // so it is printed on failure but not compared.
    EXPECT_EQ(std::string(e.what()).rfind("HTTP request failed: ", 0), 0u) << e.what();
  }
  try {
    // A URL without a scheme is reported with the same prefix as a failed connection.
    zuv::platform::block_on(HttpFetcher().fetch("no-scheme.example/x", kToken));
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("HTTP request failed: ", 0), 0u) << e.what();
  }
}

TEST(HtmlEngines, BadSelectorIsAParseError) {
  class Broken : public DuckDuckGoParser {
   public:
    std::vector<SearchResult> parse(std::string_view html, const std::string&) const override {
      // The dangling combinator makes visit_results throw, so the callback and the empty return
      // below do not matter.
      visit_results(html, {"div >", "a", "p"}, [](const auto&, const auto&, std::string) {});
      return {};
    }
  };
  try {
    Broken().parse("<p>x</p>", "");
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.variant(), SearchError::Kind::Parse);
    // The position counts from zero: in 'div >' the letters take 0 to 2, the space 3 and the
    // combinator 4.
    EXPECT_EQ(std::string(e.what()),
              "Failed to parse response: Invalid CSS selector 'div >': unsupported combinator '>' at position 4");
  }
}

TEST(HttpFetcher, DecodesCharsetsAndCompressedBodies) {
  HttpServer server;
  // This is the UTF-8 form, sent compressed below, while the first reply carries the same page
  // with é as the single Latin-1 byte E9. A hex escape takes in every hex digit that follows it,
  // so a letter from a to f straight after \xA9 or \xE9 would change the byte.
  const std::string page = "<div class=\"result\"><h2 class=\"result__title\"><a href=\"https://x/\">caf\xC3\xA9</a></h2></div>";
  server.enqueue(Reply::status(200, "<div class=\"result\"><h2 class=\"result__title\"><a href=\"https://x/\">caf\xE9</a></h2></div>",
                               {{"Content-Type", "text/html; charset=ISO-8859-1"}}));
  server.enqueue(Reply::status(200, zuv::testing::gzip(page), {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}));
  server.enqueue(
      Reply::status(200, zuv::testing::brotli_stored(page), {{"Content-Type", "text/html"}, {"Content-Encoding", "br"}}));
  // Each pass takes the next queued reply: Latin-1, then gzip, then brotli. All three must end as
  // the same UTF-8 title, and the compressed ones name no charset.
  for (int i = 0; i < 3; ++i) {
    auto hits = run(std::make_shared<DuckDuckGoParser>(), server);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].title, "caf\xC3\xA9") << i;
  }
  // The client must offer both encodings, since a server normally compresses only with what the
  // request accepts.
  auto accept = server.request(1).header("accept-encoding").value_or("");
  EXPECT_NE(accept.find("gzip"), std::string::npos);
  EXPECT_NE(accept.find("br"), std::string::npos);
}

TEST(HttpFetcher, FollowsRedirects) {
  HttpServer server;
  // The redirect points back to the same server, so the followed request receives the second
  // queued reply.
  server.enqueue(Reply::status(302, "", {{"Location", server.url() + "/final"}}));
  server.enqueue(html_page(fixtures::kBravePage));
  EXPECT_EQ(run(std::make_shared<BraveParser>(), server).size(), 2u);
  EXPECT_EQ(server.request(1).target, "/final");
}

TEST(HttpFetcher, UsesTheProxyFromTheEnvironment) {
  HttpServer proxy;
  proxy.enqueue(html_page(fixtures::kBravePage));
  // The variables are set before the engine is built and used, so the proxy is in place whenever
  // they are read.
  zuv::testing::ProxyEnv env({{"HTTP_PROXY", proxy.url()}});
  // The .invalid domain is reserved and does not resolve, so results can arrive only through the
  // proxy.
  HtmlEngine engine(std::make_shared<BraveParser>(), nullptr, "http://engine.invalid");
  EXPECT_EQ(search(engine, SearchQuery("x y")).size(), 2u);
  // A plain HTTP proxy receives the whole URL in the request line, not just the path.
  EXPECT_EQ(proxy.request(0).target, "http://engine.invalid/search?q=x%20y");
}

TEST(HttpFetcher, NoProxyHostsGoDirect) {
  HttpServer proxy, direct;
  direct.enqueue(html_page(fixtures::kBravePage));
  // The loopback address is exempt from a proxy that otherwise covers every scheme. The names are
  // lower-case here and upper-case in the test above, so both spellings must be read.
  zuv::testing::ProxyEnv env({{"all_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(run(std::make_shared<BraveParser>(), direct).size(), 2u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(Wikipedia, QueriesTheApiAndMapsHits) {
  HttpServer server;
  // The four replies are consumed in this order by the four searches below: a normal answer, an
  // API error, a hit without a pageid, and an object that repeats a key.
  server.enqueue(Reply::json(200, fixtures::kWikipediaAnswer));
  server.enqueue(Reply::json(200, R"({"error":{"code":"x"}})"));
  server.enqueue(Reply::json(200, R"({"query":{"search":[{"title":"T","snippet":"s"}]}})"));
  server.enqueue(Reply::json(200, R"({"query":{"search":[],"search":[]}})"));
  Wikipedia wiki(nullptr, server.url());
  SearchQuery q("heat pump");
  q.page = 3;
  auto hits = search(wiki, q);
  // The offset is (3 - 1) * 10 = 20, with ten hits to a page. The first page, checked further
  // down, sends no sroffset.
  EXPECT_EQ(server.request(0).target,
            "/w/api.php?action=query&list=search&srsearch=heat%20pump&format=json&srlimit=10&sroffset=20");
  EXPECT_EQ(server.request(0).header("user-agent").value_or(""), kBrowserUserAgent);
  ASSERT_EQ(hits.size(), 2u);
  // The link is built from the title, with the space turned into an underscore, on the engine's
  // base URL.
  EXPECT_EQ(hits[0].url, server.url() + "/wiki/Solar_eclipse");
  EXPECT_EQ(hits[0].title, "Solar eclipse");
  EXPECT_EQ(hits[0].content, "A solar eclipse occurs");
  // The snippet is "1 < 2 and 3 > 2" plus a quoted q. Everything from "<" to ">" is removed as a
  // tag, which leaves two spaces, and the entities stay encoded.
  EXPECT_EQ(hits[1].content, "1  2 &quot;q&quot;");
  EXPECT_TRUE(search(wiki, SearchQuery("x")).empty());  // API error answer: no hits
  EXPECT_EQ(server.request(1).target, "/w/api.php?action=query&list=search&srsearch=x&format=json&srlimit=10");
  for (int i = 0; i < 2; ++i) {  // missing pageid, repeated key
    try {
      search(wiki, SearchQuery("x"));
      FAIL();
    } catch (const SearchError& e) {
      // A malformed JSON answer is reported as an Http error, unlike a bad selector in the HTML
      // engines, which is a Parse error.
      EXPECT_EQ(e.variant(), SearchError::Kind::Http);
    }
  }
}

TEST(Wikipedia, StripHtmlTags) {
  EXPECT_EQ(strip_html_tags("<span class=\"m\">heat</span> pump"), "heat pump");
  // A ">" is dropped even when no tag is open, leaving the spaces on either side of it.
  EXPECT_EQ(strip_html_tags("a > b"), "a  b");
  // An unclosed "<" swallows the rest of the text.
  EXPECT_EQ(strip_html_tags("open <b rest"), "open ");
  EXPECT_EQ(strip_html_tags(" &amp; "), " &amp; ");
}

TEST(ProxyPool, EnabledOnlyWithProxies) {
  EXPECT_FALSE(ProxyPool::with_proxies({}).enabled());
  // The host is a placeholder: only the pool's state is examined and no connection is attempted.
  auto pool = ProxyPool::with_proxies({ProxyConfig{"h", std::nullopt, std::nullopt, 8080, ProxyProtocol::Socks5}});
  EXPECT_TRUE(pool.enabled());
  EXPECT_EQ(pool.size(), 1u);
}
