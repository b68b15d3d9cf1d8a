// The HTTP transport against a loopback HTTP server that records each POST.
#include <gtest/gtest.h>

#include "support/harness/py_harness.hpp"
#include "harness/src/error.hpp"
#include "harness/src/transport/http.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"

namespace zuv_qlx::transport::http {
namespace {

using namespace std::chrono_literals;
using protocol::QlxNotification;
using protocol::QlxRequest;
using zuv::Value;
using zuv::platform::block_on;
using zuv::testing::HttpServer;
using zuv::testing::Reply;

// Joins the text without escaping, so id must need no escapes and result must itself be JSON. For
// example, answer("x") gives {"jsonrpc":"2.0","id":"x","result":true}.
std::string answer(const std::string& id, const std::string& result = "true") {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":)" + result + "}";
}

// The pause comes before the status line, so the client has received nothing at all while it
// waits. Content-Length is taken from the body so that the client can tell where the answer ends.
Reply delayed(std::chrono::milliseconds d, const std::string& body) {
  Reply r;
  r.pause(d).send(zuv::testing::response_head(
                      200, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}) +
                  body);
  return r;
}

using zuv::testing::error_of;

TEST(HttpTransport, PostsCompactJsonWithTheCredentialHeaders) {
  HttpServer server;
  // The keys are given as z, a and expected in the body as a, z: params are written sorted,
  // whatever order the caller used.
  auto req = QlxRequest::make("qlx/event", Value{{"z", 1}, {"a", 2}});
  // Replies are handed out in the order they are queued, one per POST, so request(0), request(1)
  // and request(2) below are the event, the notification and the keyed request.
  server.enqueue(Reply::json(200, answer(req.id, R"({"decision":"allow"})")));
  server.enqueue(Reply::status(202, ""));
  server.enqueue(Reply::json(200, answer("x")));

  // A tab and a non-ASCII letter are allowed in a token and must arrive byte for byte. The next
  // test has the characters that are refused.
  HttpTransport bearer(server.url() + "/qlx", AuthConfig{BearerToken{"tok\tén"}});
  auto resp = block_on(bearer.send_request(req));
  EXPECT_EQ(resp.id, req.id);
  block_on(bearer.send_notification(QlxNotification::make("qlx/event", Value::object())));
  HttpTransport keyed(server.url() + "/qlx", AuthConfig{ApiKey{"k-1"}});
  // The queued answer carries the id "x" while the request has a fresh one, and the send still
  // succeeds: the transport does not compare ids.
  block_on(keyed.send_request(QlxRequest::make("m", Value::object())));

  auto r0 = server.request(0);
  EXPECT_EQ(r0.method, "POST");
  EXPECT_EQ(r0.target, "/qlx");
  EXPECT_EQ(r0.body, R"({"jsonrpc":"2.0","id":")" + req.id + R"(","method":"qlx/event","params":{"a":2,"z":1}})");
  EXPECT_EQ(r0.header("content-type"), "application/json");
  // The lookup above would also pass if the header were sent twice, so the count is checked
  // separately.
  EXPECT_EQ(r0.header_count("Content-Type"), 1u);
  EXPECT_EQ(r0.header("Authorization"), "Bearer tok\tén");
  EXPECT_FALSE(r0.header("X-API-Key"));
  // A notification has no "id" member, and empty params are written as {} instead of being left
  // out.
  EXPECT_EQ(server.request(1).body, R"({"jsonrpc":"2.0","method":"qlx/event","params":{}})");
  EXPECT_EQ(server.request(2).header("X-API-Key"), "k-1");
  EXPECT_FALSE(server.request(2).header("Authorization"));
}

TEST(HttpTransport, CredentialsWithControlCharactersAreRefused) {
  // The constructor itself throws, so nothing is sent and the address needs no server. A line feed
  // in a header value would end that header line early.
  auto key = error_of([] { HttpTransport("http://127.0.0.1:1", AuthConfig{ApiKey{"a\nb"}}); });
  EXPECT_EQ(key.variant(), QlxErrorKind::AuthenticationFailed);
  EXPECT_EQ(key.message(), "Authentication failed: Invalid API key");
  // DEL (0x7f) lies above the printable ASCII range and is refused just like the low control
  // characters.
  EXPECT_EQ(error_of([] { HttpTransport("http://127.0.0.1:1", AuthConfig{BearerToken{"a\x7f"}}); }).message(),
            "Authentication failed: Invalid bearer token");
}

TEST(HttpTransport, AnswersThatAreNotSuccessfulResponsesFail) {
  HttpServer server;
  // A well-formed answer, used with status 500 and again with 200, so that only the status can
  // explain the different outcomes.
  const std::string rpc = answer("id-1");
  // The six replies serve the sends below in this order: four failing requests, one notification,
  // and one request that succeeds.
  server.enqueue(Reply::status(204, ""));
  server.enqueue(Reply::json(500, rpc));
  server.enqueue(Reply::status(302, "", {{"Location", server.url() + "/elsewhere"}}));
  server.enqueue(Reply::json(200, "{\"jsonrpc\":\"2.0\"}"));
  server.enqueue(Reply::status(404, "gone"));
  server.enqueue(Reply::json(200, rpc));
  HttpTransport t(server.url(), AuthConfig{ApiKey{"k"}});
  auto send = [&] { block_on(t.send_request(QlxRequest::make("m", Value::object()))); };

  // 204 is a success status, so the failure comes from reading the empty body and has the kind
  // Protocol. The rfind call with position 0 is a prefix test, which leaves the parser's own
  // wording open.
  auto e204 = error_of(send);
  EXPECT_EQ(e204.variant(), QlxErrorKind::Protocol);
  EXPECT_EQ(e204.message().rfind("Protocol error: Failed to parse response: ", 0), 0u) << e204.message();
  // The status is judged before the body: a readable answer under status 500 is still a Transport
  // error, with the body quoted in its text.
  auto e500 = error_of(send);
  EXPECT_EQ(e500.variant(), QlxErrorKind::Transport);
  EXPECT_EQ(e500.message(), "Transport error: HTTP error: 500 Internal Server Error - " + rpc);
  // A redirect is not followed: the key never goes anywhere else.
  EXPECT_EQ(error_of(send).message(), "Transport error: HTTP error: 302 Found - ");
  // Column 17 is the closing brace of {"jsonrpc":"2.0"}, the point where the reader knows that
  // "id" will not come.
  EXPECT_EQ(error_of(send).detail(), "Failed to parse response: missing field `id` at line 1 column 17");
  // A notification counts as delivered whatever the status.
  block_on(t.send_notification(QlxNotification::make("m", Value::object())));
  // Closing does not end the transport's use: the next request still goes out and is answered.
  block_on(t.close());
  EXPECT_EQ(block_on(t.send_request(QlxRequest::make("m", Value::object()))).id, "id-1");
  // Six sends made six requests. Following the redirect would have taken a queued reply and made
  // the count seven.
  EXPECT_EQ(server.request_count(), 6u);
}

TEST(HttpTransport, CredentialsEchoedByTheServerAreRedacted) {
  HttpServer server;
  // The body repeats the key both as it is and percent-encoded, with %2F for the slash. Both forms
  // must be masked, hence two *** in the expected text.
  server.enqueue(Reply::status(401, "bad key s3cr3t/key or s3cr3t%2Fkey"));
  HttpTransport t(server.url(), AuthConfig{ApiKey{"s3cr3t/key"}});
  auto e = error_of([&] { block_on(t.send_request(QlxRequest::make("m", Value::object()))); });
  EXPECT_EQ(e.message(), "Transport error: HTTP error: 401 Unauthorized - bad key *** or ***");
}

// A harness that takes a message and then closes the kept-alive connection
// without an answer gets it once: it is not sent again on a fresh
// connection (where the next answer waits), and the send fails at once.
TEST(HttpTransport, AMessageWhoseConnectionClosesUnansweredIsSentOnce) {
  HttpServer server;
  // This reply closes the connection without sending a byte.
  Reply dropped;
  dropped.close();
  // The queue becomes kept, dropped, kept, dropped, resent. Each answered exchange leaves an open
  // connection for the dropped one after it: the first pair tests a notification, the second a
  // request.
  for (int i = 0; i < 2; ++i) {
    server.enqueue(Reply::json(200, answer("kept")));
    server.enqueue(dropped);
  }
  server.enqueue(Reply::json(200, answer("resent")));
  HttpTransport t(server.url(), std::nullopt);

  block_on(t.send_request(QlxRequest::make("m", Value::object())));
  auto e = error_of([&] { block_on(t.send_notification(QlxNotification::make("note", Value::object()))); });
  EXPECT_EQ(e.message().rfind("Transport error: HTTP notification failed: ", 0), 0u) << e.message();
  // A second attempt would have taken the next "kept" reply, giving a count of three and no error.
  EXPECT_EQ(server.request_count(), 2u);

  block_on(t.send_request(QlxRequest::make("m", Value::object())));
  // The same rule for a message that expects an answer; only the prefix of the error text differs
  // from the notification's.
  e = error_of([&] { block_on(t.send_request(QlxRequest::make("ask", Value::object()))); });
  EXPECT_EQ(e.message().rfind("Transport error: HTTP request failed: ", 0), 0u) << e.message();
  EXPECT_EQ(server.request_count(), 4u);
  // And the transport goes on with a fresh connection.
  EXPECT_EQ(*block_on(t.send_request(QlxRequest::make("m", Value::object()))).result, true);
  EXPECT_EQ(server.request_count(), 5u);
}

TEST(HttpTransport, FailedExchangesAndTheTimeLimit) {
  HttpServer server;
  // One slow reply for the request and one for the notification. Both wait 2 s against a limit of
  // 300 ms, so the limit must be what ends each send.
  server.enqueue(delayed(2s, answer("slow")));
  server.enqueue(delayed(2s, answer("slow")));
  HttpTransport slow(server.url(), std::nullopt, 300ms);
  auto e = error_of([&] { block_on(slow.send_request(QlxRequest::make("m", Value::object()))); });
  EXPECT_EQ(e.variant(), QlxErrorKind::Transport);
  EXPECT_EQ(e.message().rfind("Transport error: HTTP request failed: ", 0), 0u) << e.message();
  EXPECT_EQ(error_of([&] { block_on(slow.send_notification(QlxNotification::make("m", Value::object()))); })
                .message()
                .rfind("Transport error: HTTP notification failed: ", 0),
            0u);

  // A malformed URL passes the constructor and fails at each send, unlike a bad credential, which
  // fails at construction.
  HttpTransport bad("not a url", std::nullopt);
  EXPECT_EQ(error_of([&] { block_on(bad.send_request(QlxRequest::make("m", Value::object()))); }).detail().rfind(
                "HTTP request failed: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { block_on(bad.send_notification(QlxNotification::make("m", Value::object()))); })
                .detail()
                .rfind("HTTP notification failed: ", 0),
            0u);
}

}  // namespace
}  // namespace zuv_qlx::transport::http
