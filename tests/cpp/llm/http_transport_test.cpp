// The JSON-POST transport and the HTTP client under it, against a loopback server.
#include <gtest/gtest.h>


#include "llm/http_client.hpp"
#include "platform/http.hpp"
#include "platform/json/value.hpp"
#include "support/http_send.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using llm_test::ProxyEnv;
using llm_test::test_transport;
using testing::HttpServer;
using testing::Reply;

// A port nothing listens on: bind, read the port, close.
std::uint16_t dead_port() {
  HttpServer s;
  return s.port();
}
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(dead_port()) + "/v1/messages"; }

TEST(HttpTransport, PostSendsCompactJsonWithHeadersInOrderAndReturnsAnyStatus) {
  ProxyEnv env;
  HttpServer server;
  server.enqueue(Reply::json(503, R"({"error":"overloaded"})"));
  auto http = test_transport();
  Value body = {{"model", "m"}, {"b", {1, 2}}, {"a", "\xC3\xA9"}};
  auto r = llm_test::post(*http, server.url() + "/v1/x", {{"x-one", "1"}, {"x-dup", "a"}, {"x-dup", "b"}}, body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"overloaded"})");
  auto req = server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/x");
  EXPECT_EQ(req.body, "{\"a\":\"\xC3\xA9\",\"b\":[1,2],\"model\":\"m\"}");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header_count("x-dup"), 2u);
  EXPECT_FALSE(req.header("user-agent"));
  EXPECT_FALSE(req.header("expect"));
  std::vector<std::string> names;
  for (auto& [k, v] : req.headers)
    if (k.rfind("x-", 0) == 0) names.push_back(k + "=" + v);
  EXPECT_EQ(names, (std::vector<std::string>{"x-one=1", "x-dup=a", "x-dup=b"}));
}

TEST(HttpTransport, SequentialRequestsReuseOneConnection) {
  ProxyEnv env;
  HttpServer server;
  for (int i = 0; i < 3; ++i) server.enqueue(Reply::json(200, "{}"));
  auto http = test_transport();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(llm_test::post(*http, server.url() + "/", {}, Value::object()).status, 200);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, reqs[2].connection);
  EXPECT_EQ(server.connection_count(), 1u);
}

// One client's requests in a row on its kept-alive connection, of every
// method, with and without bodies: each goes out as asked, with nothing of
// the request before it (method, body, length, headers), and a transfer
// that broke off leaves its connection behind, not its settings.
TEST(HttpClientPlatform, EachRequestOnAReusedConnectionGoesOutAsAskedWhateverCameBefore) {
  ProxyEnv env;
  HttpServer server;
  struct Case {
    std::string method, body;
    std::optional<std::string> length;  // the Content-Length the server sees
  };
  const std::vector<Case> cases = {
      {"POST", "first body", "10"}, {"GET", "", std::nullopt},  {"HEAD", "", std::nullopt},
      {"DELETE", "", std::nullopt}, {"PUT", "x", "1"},          {"PATCH", "", "0"},
      {"POST", "second", "6"},      {"GET", "query", "5"},      {"OPTIONS", "", std::nullopt},
      {"POST", "", "0"},
  };
  platform::http::Client client;
  auto request = [&](const Case& c, std::size_t n) {
    platform::http::Request req;
    req.method = c.method;
    req.url = server.url() + "/r" + std::to_string(n);
    req.headers = {{"x-request", std::to_string(n)}};
    req.body = c.body;
    return req;
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    server.enqueue(Reply::status(200, cases[n].method == "HEAD" ? "" : "answer " + std::to_string(n)));
    auto r = testing::send_now(client, request(cases[n], n));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, cases[n].method == "HEAD" ? "" : "answer " + std::to_string(n)) << n;
  }
  // A body that breaks off, then the next request on a fresh connection.
  server.enqueue(Reply::chunked_head(200, {}).chunk("part").pause(50ms).reset());
  EXPECT_THROW(testing::send_now(client, request({"PUT", "cut", "3"}, cases.size())), platform::http::BodyError);
  server.enqueue(Reply::status(200, "after"));
  EXPECT_EQ(testing::send_now(client, request({"GET", "", std::nullopt}, cases.size() + 1)).body, "after");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size() + 2);
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(seen[n].method, cases[n].method);
    EXPECT_EQ(seen[n].target, "/r" + std::to_string(n));
    EXPECT_EQ(seen[n].body, cases[n].body);
    EXPECT_EQ(seen[n].header("content-length"), cases[n].length);
    EXPECT_EQ(seen[n].header_count("x-request"), 1u);
    EXPECT_EQ(seen[n].header("x-request"), std::to_string(n));
    EXPECT_EQ(seen[n].connection, seen[0].connection);
  }
  EXPECT_EQ(seen[cases.size()].method, "PUT");
  EXPECT_EQ(seen[cases.size()].body, "cut");
  const auto& last = seen.back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.body, "");
  EXPECT_FALSE(last.header("content-length"));
  EXPECT_NE(last.connection, seen[0].connection);
}

// Requests that repeat the last one's URL and headers, then change one or
// the other, then go back: each goes out with its own, whatever the reused
// connection sent before (the client's default header included).
TEST(HttpClientPlatform, RepeatedAndChangedUrlsAndHeadersGoOutAsAsked) {
  ProxyEnv env;
  HttpServer server;
  struct Case {
    std::string path;
    platform::http::Headers headers;
  };
  const platform::http::Headers a = {{"authorization", "Bearer one"}, {"x-empty", ""}};
  const platform::http::Headers b = {{"authorization", "Bearer two"}};
  const std::vector<Case> cases = {
      {"/a", a}, {"/a", a}, {"/a", b}, {"/a", b}, {"/b", b}, {"/b", a}, {"/a", a}, {"/a", {}}, {"/a", a},
  };
  platform::http::ClientOptions opts;
  opts.default_headers = {{"x-default", "d"}};
  platform::http::Client client(opts);
  for (const auto& c : cases) {
    server.enqueue(Reply::status(200, "ok"));
    platform::http::Request req;
    req.method = "POST";
    req.url = server.url() + c.path;
    req.headers = c.headers;
    req.body = "{}";
    EXPECT_EQ(testing::send_now(client, req).body, "ok");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    const auto& c = cases[n];
    EXPECT_EQ(seen[n].target, c.path);
    EXPECT_EQ(seen[n].connection, seen[0].connection);
    auto expected = c.headers;
    expected.emplace_back("x-default", "d");
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(seen[n].header_count(name), 1u) << name;
      EXPECT_EQ(seen[n].header(name), value) << name;
    }
    if (c.headers.size() < a.size()) {
      EXPECT_EQ(seen[n].header_count("x-empty"), 0u);
    }
    if (c.headers.empty()) {
      EXPECT_EQ(seen[n].header_count("authorization"), 0u);
    }
  }
}

TEST(HttpTransport, BodiesAreDecodedByCharsetAndContentEncoding) {
  ProxyEnv env;
  HttpServer server;
  server.enqueue(Reply::status(200, "caf\xE9", {{"Content-Type", "text/plain; charset=\"ISO-8859-1\""}}));
  server.enqueue(Reply::status(200, "ok\xFF!", {{"Content-Type", "application/json"}}));
  server.enqueue(Reply::status(200, testing::gzip("{\"zipped\":true}"), {{"Content-Encoding", "gzip"}}));
  server.enqueue(Reply::status(200, testing::brotli_stored("{\"brotli\":\"\xE2\x82\xAC\"}"),
                               {{"Content-Encoding", "br"}}));
  auto http = test_transport();
  EXPECT_EQ(llm_test::post(*http, server.url(), {}, Value::object()).body, "caf\xC3\xA9");
  EXPECT_EQ(llm_test::post(*http, server.url(), {}, Value::object()).body, "ok\xEF\xBF\xBD!");
  EXPECT_EQ(llm_test::post(*http, server.url(), {}, Value::object()).body, "{\"zipped\":true}");
  EXPECT_EQ(llm_test::post(*http, server.url(), {}, Value::object()).body, "{\"brotli\":\"\xE2\x82\xAC\"}");
  auto accept = server.request(0).header("accept-encoding").value_or("");
  EXPECT_NE(accept.find("gzip"), std::string::npos);
  EXPECT_NE(accept.find("br"), std::string::npos);
}

TEST(HttpTransport, SendFailuresKeepTheTransportErrorAsCause) {
  ProxyEnv env;
  auto http = test_transport();
  std::string url = dead_url();
  try {
    llm_test::post(*http, url, {}, Value::object());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to send request to " + url);
    ASSERT_NE(e.cause(), nullptr);
    // curl's own text, and the operating system's reason that it leaves out.
    EXPECT_EQ(e.cause()->message().rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << e.cause()->message();
    EXPECT_NE(e.cause()->message().find("(Connection refused)"), std::string::npos) << e.cause()->message();
  }
  try {
    llm_test::post_and_drain(*http, url, {}, Value::object());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to send streaming request to " + url);
    ASSERT_NE(e.cause(), nullptr);
  }
}

TEST(HttpClientPlatform, FailuresCarryTheirCancelledAndTransientFlags) {
  ProxyEnv env;
  platform::http::Client client;
  platform::http::Request req;
  req.method = "POST";
  req.url = dead_url();
  auto failure = [&](auto&& call) -> std::optional<Error> {
    try {
      call();
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  };
  // A refused connection may be gone the next time; so is a silent stream.
  auto refused = failure([&] { testing::send_now(client, req); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->transient());
  EXPECT_FALSE(refused->is_cancelled());
  // The provider transport's wrapping keeps the flag.
  auto wrapped = failure([&] { llm_test::post(*test_transport(), dead_url(), {}, Value::object()); });
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->transient());

  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {}).chunk("x").stall());
  server.enqueue(Reply::chunked_head(200, {}).chunk("y").stall());
  req.url = server.url();
  platform::CancellationToken token;
  req.cancel = token;
  auto cancelled = platform::block_on([&]() -> platform::Async<std::optional<Error>> {
    auto r = co_await client.send_streaming(req);
    const auto first = co_await r.next_chunk();
    EXPECT_EQ(first, "x");
    token.cancel();
    try {
      co_await r.next_chunk();
    } catch (const Error& e) {
      co_return e;
    }
    co_return std::nullopt;
  }());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_cancelled());
  EXPECT_FALSE(cancelled->transient());

  // The provider stream that goes silent fails with a transient error item.
  auto idle = llm_test::post_and_drain(*test_transport(200ms), server.url(), {}, Value::object());
  std::optional<Error> idle_error = idle.drained.failure;
  ASSERT_TRUE(idle_error);
  EXPECT_TRUE(idle_error->transient());
  EXPECT_FALSE(idle_error->is_cancelled());
}

TEST(HttpTransport, HeadersWithLineBreaksOrNulAreRefusedWithoutShowingTheValue) {
  ProxyEnv env;
  HttpServer server;
  auto http = test_transport();
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"x-api-key", "sk-secret\r\nx-injected: 1"},
      {"x-api-key", std::string("sk-secret\0tail", 14)},
      {"x-api-key", "sk-secret\nmore"},
      {"bad\r\nname", "v"},
      {"", "v"},
  };
  for (const auto& h : bad) {
    try {
      llm_test::post(*http, server.url(), {h}, Value::object());
      ADD_FAILURE() << "accepted header " << h.first;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to send request to " + server.url());
      EXPECT_EQ(e.long_form().find("sk-secret"), std::string::npos) << e.long_form();
    }
    EXPECT_THROW(llm_test::post_and_drain(*http, server.url(), {h}, Value::object()), Error);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpTransport, StreamingErrorStatusReadsBodyAndRetryAfter) {
  ProxyEnv env;
  HttpServer server;
  server.enqueue(Reply::json(429, R"({"error":"slow down"})", {{"Retry-After", "7"}}));
  server.enqueue(Reply::json(503, "busy", {{"Retry-After", "7\xC3\xA9"}}));
  server.enqueue(Reply::chunked(500, {{"Content-Type", "text/plain"}}, {"part one, ", "part two"}));
  auto http = test_transport();
  auto [r, none] = llm_test::post_and_drain(*http, server.url(), {}, Value::object());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.retry_after, "7");
  EXPECT_EQ(r.error_body, R"({"error":"slow down"})");
  EXPECT_TRUE(none.chunks.empty());
  EXPECT_FALSE(none.error);
  auto r2 = llm_test::post_and_drain(*http, server.url(), {}, Value::object()).response;
  EXPECT_EQ(r2.status, 503);
  EXPECT_FALSE(r2.retry_after);
  EXPECT_EQ(r2.error_body, "busy");
  auto r3 = llm_test::post_and_drain(*http, server.url(), {}, Value::object()).response;
  EXPECT_EQ(r3.error_body, "part one, part two");
  EXPECT_EQ(r3.content_type, "text/plain");
}

TEST(HttpTransport, StreamDeliversChunksAsTheyArriveAndDecompresses) {
  ProxyEnv env;
  HttpServer server;
  // The second piece only follows after the client holds the first.
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}})
                     .chunk("data: first\n\n")
                     .pause(3s)
                     .chunk("data: second\n\n")
                     .end_chunks());
  server.enqueue(Reply::status(200, testing::gzip("data: zipped\n\n"),
                               {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}}));
  auto http = test_transport();
  auto read = [&]() -> platform::Async<void> {
    auto r = co_await http->post_streaming(server.url(), {}, Value::object());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.error_body, "");
    EXPECT_EQ(r.content_type, "text/event-stream");
    auto started = platform::Clock::now();
    auto first = co_await r.stream.next();
    EXPECT_EQ(first, "data: first\n\n");
    EXPECT_LT(platform::Clock::now() - started, 1500ms) << "the first chunk waited for the second";
    auto rest = co_await llm_test::drain_async(r.stream);
    EXPECT_EQ(rest.bytes, "data: second\n\n");
    EXPECT_FALSE(rest.error);
  };
  platform::block_on(read());

  EXPECT_EQ(llm_test::post_and_drain(*http, server.url(), {}, Value::object()).drained.bytes, "data: zipped\n\n");
}

TEST(HttpTransport, SilentStreamEndsWithAnIdleError) {
  ProxyEnv env;
  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}}).chunk("data: a\n\n").stall());
  auto http = test_transport(400ms);
  auto started = platform::Clock::now();
  auto d = llm_test::post_and_drain(*http, server.url(), {}, Value::object()).drained;
  EXPECT_EQ(d.bytes, "data: a\n\n");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->rfind("Stream error: ", 0), 0u) << *d.error;
  EXPECT_NE(d.error->find("idle"), std::string::npos) << *d.error;
  EXPECT_LT(platform::Clock::now() - started, 10s);
  EXPECT_TRUE(server.wait_for_client_aborts(1));
}

TEST(HttpTransport, ResetMidBodyIsAStreamError) {
  ProxyEnv env;
  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").pause(50ms).reset());
  auto http = test_transport();
  auto d = llm_test::post_and_drain(*http, server.url(), {}, Value::object()).drained;
  EXPECT_EQ(d.bytes, "data: a\n\n");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->rfind("Stream error: ", 0), 0u);
}

TEST(HttpClientPlatform, ReasonPhrasesAndStatusDisplay) {
  EXPECT_EQ(platform::http::status_display(429), "429 Too Many Requests");
  EXPECT_EQ(platform::http::status_display(400), "400 Bad Request");
  EXPECT_EQ(platform::http::status_display(404), "404 Not Found");
  EXPECT_EQ(platform::http::status_display(529), "529 <unknown status code>");
  EXPECT_EQ(llm::effective_status(99), 500);
  EXPECT_EQ(llm::effective_status(1000), 500);
  EXPECT_EQ(llm::effective_status(999), 999);
}

TEST(HttpTransport, NormalizeBaseUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com/v1", "https://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://api.example.com/v1/v1", "https://api.example.com"},
      {"https://api.example.com//", "https://api.example.com"},
      {"https://api.example.com/proxy/v1", "https://api.example.com/proxy"},
      {"https://api.example.com/v1/extra", "https://api.example.com/v1/extra"},
      {"https://api.example.com/v10", "https://api.example.com/v10"},
      {"/v1", ""},
      {"", ""},
      // The path is normalised ahead of a query or fragment, which stay as they are.
      {"https://api.example.com/v1/?api-version=2024-01", "https://api.example.com?api-version=2024-01"},
      {"https://api.example.com/proxy/?a=/v1/", "https://api.example.com/proxy?a=/v1/"},
      {"https://api.example.com/v1#frag", "https://api.example.com#frag"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(llm::normalize_base_url(in), out) << in;

  const std::vector<std::pair<std::string, std::string>> joined = {
      {"https://h", "https://h/v1/messages"},
      {"https://h/p?api-version=1&x=2", "https://h/p/v1/messages?api-version=1&x=2"},
      {"https://h#f", "https://h/v1/messages#f"},
      {"http://u:p@h:8?k=v", "http://u:p@h:8/v1/messages?k=v"},
  };
  for (const auto& [base, url] : joined) EXPECT_EQ(llm::join_url(base, "/v1/messages"), url) << base;
}

// ---- proxies -----------------------------------------------------------------------

struct ProxyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> vars;  // "PROXY" stands for the proxy's URL
  bool http_via_proxy;
  bool https_via_proxy;
};

TEST(HttpTransport, ProxiesComeOnlyFromTheFourVariables) {
  const std::vector<ProxyCase> cases = {
      {"only HTTP_PROXY", {{"HTTP_PROXY", "PROXY"}}, true, true},
      {"blank http_proxy falls to HTTP_PROXY", {{"http_proxy", "  \t"}, {"HTTP_PROXY", "PROXY"}}, true, true},
      {"lower case wins", {{"http_proxy", "PROXY"}, {"HTTP_PROXY", "http://127.0.0.1:9"}}, true, true},
      {"only https_proxy", {{"https_proxy", "PROXY"}}, false, true},
      {"only HTTPS_PROXY", {{"HTTPS_PROXY", "PROXY"}}, false, true},
      {"NO_PROXY is ignored", {{"http_proxy", "PROXY"}, {"NO_PROXY", "*"}, {"no_proxy", "127.0.0.1"}}, true, true},
      {"ALL_PROXY is not read", {{"ALL_PROXY", "PROXY"}, {"all_proxy", "PROXY"}}, false, false},
      {"nothing", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env;
    HttpServer origin, proxy;
    // Bare host:port proxies are read as http:// ones.
    std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
    for (const auto& [k, v] : c.vars) env.set(k, v == "PROXY" ? proxy_url : v);
    origin.set_handler([](const auto&) { return Reply::json(200, R"({"via":"origin"})"); });
    proxy.set_handler([](const testing::RecordedRequest& r) {
      if (r.method == "CONNECT") return Reply::status(403, "no tunnels").close();
      return Reply::json(200, R"({"via":"proxy"})");
    });
    llm::StandardHttpClient http(llm::build_http_client());
    auto r = llm_test::post(http, origin.url() + "/v1/chat", {}, Value::object());
    EXPECT_EQ(r.body, c.http_via_proxy ? R"({"via":"proxy"})" : R"({"via":"origin"})");
    if (c.http_via_proxy) {
      auto seen = proxy.request(0);
      EXPECT_EQ(seen.target, origin.url() + "/v1/chat");
    }
    // An HTTPS request through the proxy opens a tunnel; without one it goes
    // to the (closed) port itself. Either way it fails here.
    std::size_t before = proxy.request_count();
    std::string tls_host = "127.0.0.1:" + std::to_string(dead_port());
    EXPECT_THROW(llm_test::post(http, "https://" + tls_host + "/v1/messages", {}, Value::object()), Error);
    if (c.https_via_proxy) {
      ASSERT_EQ(proxy.request_count(), before + 1);
      auto tunnel = proxy.request(before);
      EXPECT_EQ(tunnel.method, "CONNECT");
      EXPECT_EQ(tunnel.target, tls_host);
    } else {
      EXPECT_EQ(proxy.request_count(), before);
    }
  }
}

TEST(HttpTransport, InvalidProxyUrlsFailTheBuildWithThePasswordMasked) {
  {
    ProxyEnv env;
    env.set("https_proxy", "http://user:hunter2@bad host:80");
    try {
      llm::build_http_client();
      FAIL() << "built";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Invalid HTTPS proxy URL: http://user:***@bad host:80");
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.long_form().find("hunter2"), std::string::npos);
    }
  }
  {
    ProxyEnv env;
    env.set("HTTP_PROXY", "ftp://proxy.local:21");
    try {
      llm::build_http_client();
      FAIL() << "built";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Invalid HTTP proxy URL: ftp://proxy.local:21");
    }
  }
  {
    ProxyEnv env;
    env.set("HTTP_PROXY", "http://[::1");
    EXPECT_THROW(llm::default_http_client(), Error);
    try {
      llm::default_http_client();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to build default HTTP client");
    }
  }
  {
    ProxyEnv env;
    env.set("HTTP_PROXY", "gopher://user:hunter2@proxy.local:70");
    try {
      llm::build_http_client();
      FAIL() << "built";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Invalid HTTP proxy URL: gopher://user:***@proxy.local:70");
    }
  }
}

TEST(HttpTransport, RedactUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h:1/x", "http://u:***@h:1/x"},
      {"http://tok@h:1", "http://***@h:1"},
      {"http://h:1", "http://h:1"},
      {"http://u:p:q@h/a@b", "http://u:***@h/a@b"},  // an "@" in the path is no user part
      {"https://h/v1?api-key=s3cret&api-version=1", "https://h/v1?api-key=***&api-version=1"},
      {"https://h/?Token=a&X-Amz-Signature=b&sig=c&plain=d", "https://h/?Token=***&X-Amz-Signature=***&sig=***&plain=d"},
      {"https://h/?access_token=a#frag?key=b", "https://h/?access_token=***#frag?key=b"},
      {"https://h/#x?key=b", "https://h/#x?key=b"},  // a "?" inside the fragment starts no query
      {"https://h/?flag&password=", "https://h/?flag&password=***"},
      {"http://u:pw@h:1/h?k=SECRET", "http://u:***@h:1/h?k=***"},
      {"https://h/sse?sessionId=a&K=b&kind=c&pwd=d&code=e&passphrase=f",
       "https://h/sse?sessionId=***&K=***&kind=c&pwd=***&code=***&passphrase=***"},
      {"h:1/path", "h:1/path"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::http::redact_url(in), out) << in;
}

// Every client has the idle limit; a total timeout longer than it takes its place.
TEST(HttpTransport, EveryTransportHasTheIdleLimit) {
  ProxyEnv env;
  EXPECT_EQ(llm::build_http_client().options().idle_timeout, std::chrono::milliseconds(600000));
  auto t = std::dynamic_pointer_cast<llm::StandardHttpClient>(llm::default_http_client());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->client().options().idle_timeout, std::chrono::milliseconds(600000));
  EXPECT_EQ(llm::build_http_client(std::chrono::seconds(60)).options().idle_timeout, std::chrono::milliseconds(600000));
  EXPECT_EQ(llm::build_http_client(std::chrono::seconds(3600)).options().idle_timeout, std::chrono::seconds(3600));
  EXPECT_EQ(llm::build_http_client(std::chrono::milliseconds(1500), platform::http::Headers{{"x-a", "1"}})
                .options()
                .default_headers.size(),
            1u);
}

TEST(HttpTransport, DefaultHeadersAndTotalTimeout) {
  ProxyEnv env;
  HttpServer server;
  server.enqueue(Reply::json(200, "{}"));
  server.enqueue(Reply().stall());
  llm::StandardHttpClient http(
      llm::build_http_client(std::chrono::milliseconds(400), platform::http::Headers{{"x-team", "t"}, {"x-over", "d"}}));
  llm_test::post(http, server.url(), {{"x-over", "mine"}}, Value::object());
  auto req = server.request(0);
  EXPECT_EQ(req.header("x-team"), "t");
  EXPECT_EQ(req.header("x-over"), "mine");
  EXPECT_EQ(req.header_count("x-over"), 1u);
  auto started = platform::Clock::now();
  EXPECT_THROW(llm_test::post(http, server.url(), {}, Value::object()), Error);
  EXPECT_LT(platform::Clock::now() - started, 10s);
}

TEST(HttpTransport, FirstNonEmptyEnvTrimsAndSkipsBlanks) {
  ProxyEnv env;
  ::unsetenv("ZUV_TEST_A");
  ::setenv("ZUV_TEST_B", "  value \n", 1);
  EXPECT_EQ(llm::first_non_empty_env("ZUV_TEST_A", "ZUV_TEST_B"), "value");
  ::setenv("ZUV_TEST_A", " ", 1);
  EXPECT_EQ(llm::first_non_empty_env("ZUV_TEST_A", "ZUV_TEST_B"), "value");
  ::setenv("ZUV_TEST_B", "", 1);
  EXPECT_FALSE(llm::first_non_empty_env("ZUV_TEST_A", "ZUV_TEST_B"));
  ::unsetenv("ZUV_TEST_A");
  ::unsetenv("ZUV_TEST_B");
}

TEST(HttpTransport, DebugLogShowsPrettyBodyButNoHeaders) {
  ProxyEnv env;
  HttpServer server;
  server.enqueue(Reply::json(200, "{}"));
  testing::LogCapture logs(platform::log::Level::Debug);
  auto http = test_transport();
  llm_test::post(*http, server.url() + "/p", {{"x-api-key", "sk-top-secret"}}, Value{{"a", 1}});
  EXPECT_TRUE(logs.contains(platform::log::Level::Debug,
                            "HTTP POST to " + server.url() + "/p: {\n  \"a\": 1\n}"));
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("sk-top-secret"), std::string::npos);
}

}  // namespace
}  // namespace zuv
