// The WebSocket transport against a loopback WebSocket server, plain and over
// TLS with a test CA handed over through SSL_CERT_FILE or SSL_CERT_DIR.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/harness/py_harness.hpp"
#include "harness/src/error.hpp"
#include "harness/src/transport/websocket.hpp"
#include "platform/runtime.hpp"
#include "cpp/harness/ws_echo_server.hpp"
#include "cpp/harness/ws_server.hpp"
#include "platform/json/json.hpp"
#include "support/proc_status.hpp"
#include "support/py_http_server.hpp"
#include "support/temp_workspace.hpp"

namespace zuv_qlx::transport::websocket {
namespace {

using namespace std::chrono_literals;
using protocol::QlxNotification;
using protocol::QlxRequest;
using zuv::Value;
using zuv::platform::block_on;
using zuv::testing::WsAction;
using zuv::testing::WsServer;

// Answers a request with its own params as the result. A notification has no id and gets no
// answer, though the server still records it among its messages.
std::vector<WsAction> echo(const std::string& text) {
  Value msg = zuv::json::parse(text);
  if (!msg.contains("id")) return {};
  return {WsAction::text(Value{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", msg["params"]}}.dump())};
}

using zuv::testing::error_of;

TEST(WebSocketAddress, CredentialIsPercentEncodedAndJoinedToAnExistingQuery) {
  // With no query in the URL the credential starts one with "?"; in the next case "?a=1" is
  // already there, so it is joined with "&". The parameter's name follows the credential's type:
  // token or api_key.
  EXPECT_EQ(address_with_credential("ws://h/harness", AuthConfig{BearerToken{"t"}}), "ws://h/harness?token=t");
  // Encoding is by byte: the space becomes %20, "&" %26, "=" %3D and "/" %2F, while "é" is two
  // bytes in UTF-8 and becomes %C3%A9. An unencoded "&" or "=" would split the key into further
  // parameters.
  EXPECT_EQ(address_with_credential("ws://h/x?a=1", AuthConfig{ApiKey{"k &=/é"}}),
            "ws://h/x?a=1&api_key=k%20%26%3D%2F%C3%A9");
  EXPECT_EQ(address_with_credential("ws://h/x", std::nullopt), "ws://h/x");
}

TEST(WebSocketTransport, SendsOneTextMessagePerMessageWithTheCredentialOnTheUrl) {
  WsServer server(echo);
  auto t = block_on(WebSocketTransport::connect(server.url() + "/harness", AuthConfig{BearerToken{"a b"}}));
  auto req = QlxRequest::make("qlx/event", Value{{"k", "v"}});
  auto resp = block_on(t->send_request(req));
  EXPECT_EQ(resp.id, req.id);
  EXPECT_EQ((*resp.result)["k"], "v");
  block_on(t->send_notification(QlxNotification::make("qlx/event", Value{{"n", 1}})));
  // Nothing answers the notification, so the test waits until the server has recorded it before
  // looking at the messages.
  ASSERT_TRUE(server.wait_for_messages(2));
  // Unlike on stdio there is no newline at the end: the WebSocket message itself marks the
  // boundary.
  EXPECT_EQ(server.messages()[0], R"({"jsonrpc":"2.0","id":")" + req.id + R"(","method":"qlx/event","params":{"k":"v"}})");
  EXPECT_EQ(server.messages()[1], R"({"jsonrpc":"2.0","method":"qlx/event","params":{"n":1}})");
  // One target for two messages: both went over the same connection, and the space in the token
  // arrived as %20.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/harness?token=a%20b"});
  EXPECT_EQ(t->pending_count(), 0u);
}

TEST(WebSocketTransport, ResponsesInReverseOrderAndNoiseAreRoutedById) {
  // The mutex and the list are declared before the server, whose handler refers to them, so they
  // outlive it.
  std::mutex mu;
  std::vector<Value> held;
  WsServer server([&](const std::string& text) {
    std::lock_guard lk(mu);
    held.push_back(zuv::json::parse(text));
    // The first request gets no answer until the second is in. From then on both wait, and the
    // order of the answers is the handler's to choose.
    if (held.size() < 2) return std::vector<WsAction>{};
    // The noise precedes the real answers, so the transport has to get past text that is not JSON,
    // an id nobody waits for and a binary message before either request can finish.
    std::vector<WsAction> out{WsAction::text("not json"), WsAction::text(R"({"jsonrpc":"2.0","id":"nobody","result":1})"),
                              WsAction::binary(R"({"jsonrpc":"2.0","id":"x","result":1})")};
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      out.push_back(WsAction::text(Value{{"jsonrpc", "2.0"}, {"id", (*it)["id"]}, {"result", (*it)["params"]["n"]}}.dump()));
    return out;
  });
  auto t = block_on(WebSocketTransport::connect(server.url(), std::nullopt));
  std::thread a([&] { EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value{{"n", 1}}))).result, 1); });
  std::thread b([&] { EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value{{"n", 2}}))).result, 2); });
  a.join();
  b.join();
}

TEST(WebSocketTransport, BinaryAnswersLeaveRequestsToTheirTimeLimit) {
  // The binary message holds the right id and a valid result. What keeps it from completing the
  // request is its frame type alone.
  WsServer server([](const std::string& text) {
    Value msg = zuv::json::parse(text);
    return std::vector<WsAction>{WsAction::binary(Value{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", 1}}.dump())};
  });
  auto t = block_on(WebSocketTransport::connect(server.url(), std::nullopt, 300ms));
  auto e = error_of([&] { block_on(t->send_request(QlxRequest::make("m", Value::object()))); });
  EXPECT_EQ(e.variant(), QlxErrorKind::Timeout);
  EXPECT_EQ(e.message(), "Timeout after 300ms");
  EXPECT_EQ(t->pending_count(), 0u);
}

// The server answers a request with a close frame and keeps the TCP
// connection open. The close is answered and the connection ends: the
// waiting request fails at once (not at its minute-long limit), the socket
// is closed from this side, and later sends fail at once.
TEST(WebSocketTransport, ACloseFrameEndsTheConnectionAlthoughTheServerKeepsItsSocket) {
  WsServer server([](const std::string&) { return std::vector<WsAction>{WsAction::close()}; });
  auto t = block_on(WebSocketTransport::connect(server.url(), std::nullopt, 60s));
  auto started = std::chrono::steady_clock::now();
  auto e = error_of([&] { block_on(t->send_request(QlxRequest::make("m", Value::object()))); });
  EXPECT_EQ(e.variant(), QlxErrorKind::ConnectionClosed) << e.message();
  // Half the limit of 60 seconds, so a failure that came from the time limit would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The server counts close frames it receives, so this is the transport's reply to the server's
  // close.
  EXPECT_TRUE(server.wait_for_closes(1));
  // After a close frame the server goes on reading until the stream ends. The disconnect is
  // therefore counted when the transport closes its socket, not before.
  EXPECT_TRUE(server.wait_for_disconnects(1));
  EXPECT_EQ(t->pending_count(), 0u);
  for (int i = 0; i < 2; ++i) {
    started = std::chrono::steady_clock::now();
    auto sent = error_of([&] { block_on(t->send_request(QlxRequest::make("m", Value::object()))); });
    EXPECT_EQ(sent.message().rfind("Transport error: Failed to send: ", 0), 0u) << sent.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  // The first request alone reached the server; the two later sends failed on this side.
  EXPECT_EQ(server.messages().size(), 1u);
}

// CR, LF, NUL, white space and DEL would end or split the upgrade's request
// line: such a URL is refused before anything is sent.
TEST(WebSocketTransport, UrlsWithWhiteSpaceOrControlCharactersAreRefused) {
  WsServer server(echo);
  // The NUL case gives its length, 4 for "/", "h", NUL and "x", because a string built from the
  // bare literal would stop at "/h" and hold nothing to refuse.
  const std::string tails[] = {
      " HTTP/1.1\r\nX-Injected: 1\r\nX-Pad: x", "/h\r\nX-Injected: 1", "/h\nx", std::string("/h\0x", 4),
      "/h x", "/h\tx", "/h\x7f",
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    auto e = error_of([&] { block_on(WebSocketTransport::connect(server.url() + tail, AuthConfig{BearerToken{"tok"}})); });
    EXPECT_EQ(e.variant(), QlxErrorKind::Transport);
    EXPECT_EQ(e.detail(),
              "WebSocket connection failed: invalid URL: it is empty or holds white space or control characters");
  }
  // Both counters are needed: targets() shows that no upgrade request came, and disconnects()
  // would also count a connection that was opened and dropped before sending one.
  EXPECT_TRUE(server.targets().empty());
  EXPECT_EQ(server.disconnects(), 0u);
}

// close() returns without waiting for the request in flight; that request
// fails once the server has answered the close and the connection is over.
TEST(WebSocketTransport, CloseDoesNotWaitForARequestInFlight) {
  WsServer server([](const std::string&) { return std::vector<WsAction>{}; });
  auto t = block_on(WebSocketTransport::connect(server.url(), std::nullopt, 60s));
  // The request waits on a thread of its own, as block_on would otherwise keep the test from
  // calling close().
  auto waiting = std::async(std::launch::async, [&] {
    EXPECT_EQ(error_of([&] { block_on(t->send_request(QlxRequest::make("m", Value::object()))); }).variant(),
              QlxErrorKind::ConnectionClosed);
  });
  // Without this wait close() could overtake the send, and the request would fail for another
  // reason than the one under test.
  ASSERT_TRUE(server.wait_for_messages(1));
  auto started = std::chrono::steady_clock::now();
  block_on(t->close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << "close waited for the request's limit";
  EXPECT_TRUE(server.wait_for_closes(1));
  // Joins the waiting request, so its expectation has been checked before the test goes on. A
  // second close() then finds the connection gone and reports it.
  waiting.get();
  EXPECT_EQ(error_of([&] { block_on(t->close()); }).message().rfind("Transport error: Failed to close: ", 0), 0u);
}

TEST(WebSocketTransport, DroppingTheTransportClosesTheConnection) {
  WsServer server(echo);
  auto t = block_on(WebSocketTransport::connect(server.url(), std::nullopt));
  // A full round trip first, so what is dropped is a connection known to work.
  block_on(t->send_request(QlxRequest::make("m", Value::object())));
  t.reset();
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

TEST(WebSocketTransport, ConnectionFailuresAreTransportErrorsWithoutTheCredential) {
  int port;
  {
    // The server exists just long enough to yield a port number. After the block nothing of the
    // test listens there, and connecting to it fails.
    WsServer gone(echo);
    port = gone.port();
  }
  auto e = error_of(
      [&] { block_on(WebSocketTransport::connect("ws://127.0.0.1:" + std::to_string(port), AuthConfig{ApiKey{"sekrit"}})); });
  EXPECT_EQ(e.variant(), QlxErrorKind::Transport);
  EXPECT_EQ(e.message().rfind("Transport error: WebSocket connection failed: ", 0), 0u) << e.message();
  // The key travels in the URL's query, so an error text that quoted the address would give it
  // away.
  EXPECT_EQ(e.message().find("sekrit"), std::string::npos);
  // An http scheme is refused under the same prefix. detail() is the message without its leading
  // "Transport error: ".
  EXPECT_EQ(error_of([] { block_on(WebSocketTransport::connect("http://127.0.0.1:1", AuthConfig{ApiKey{"sekrit"}})); })
                .detail()
                .rfind("WebSocket connection failed: ", 0),
            0u);
}

// Once one connection runs, more of them start no thread each.
TEST(WebSocketTransport, ConnectionsShareOneIoThread) {
  zuv::testing::TempWorkspace dir("zuv-qlx-ws-threads");
  zuv::testing::PyHttpServer server(dir.path(), zuv::testing::kWsEchoServer);
  const std::string url = "ws" + server.url().substr(4);
  std::vector<std::shared_ptr<WebSocketTransport>> open;
  auto open_one = [&](int n) {
    // The connection is kept in the list so that it stays open, and the echo with its own n shows
    // that it works before the threads are counted.
    open.push_back(block_on(WebSocketTransport::connect(url, std::nullopt)));
    EXPECT_EQ(*block_on(open.back()->send_request(QlxRequest::make("m", Value{{"n", n}}))).result, Value({{"n", n}}));
  };
  open_one(0);
  // Counted after the first connection, so whatever threads are started once for all of them are
  // already in the baseline.
  const long first = zuv::testing::thread_count();
  for (int i = 1; i < 50; ++i) open_one(i);
  // A thread for each connection would add 49 here; the margin of two leaves room for threads that
  // have nothing to do with the number of connections.
  EXPECT_LE(zuv::testing::thread_count(), first + 2) << "threads with 50 connections open";
  for (auto& t : open) block_on(t->close());
}

// A child forked while the parent's connection is open has none of it: a
// send on the inherited one fails at once, and a connection of its own gets
// its answer. The parent's connection goes on, untouched by the child's
// dropping its copy.
TEST(WebSocketTransport, AForkedChildOpensItsOwnConnection) {
  WsServer server(echo);
  // The inherited connection must not wait for this limit.
  auto parent = block_on(WebSocketTransport::connect(server.url(), std::nullopt, 120s));
  EXPECT_EQ(*block_on(parent->send_request(QlxRequest::make("m", Value{{"who", "parent"}}))).result,
            Value({{"who", "parent"}}));
  const pid_t pid = ::fork();
  // The child reports through its exit code, as a failed expectation in it would not reach the
  // parent's test results. It leaves with _exit, which runs no destructors or exit handlers, so
  // its copies of the server and of the test framework are not torn down.
  if (pid == 0) {
    // Codes: 1 the inherited connection gave an answer, 2 it failed with another error, 3 the
    // child's own connection echoed something else, 4 an exception came out, 5 the first send took
    // over a minute. A later problem overwrites an earlier one.
    int code = 0;
    try {
      const auto started = std::chrono::steady_clock::now();
      try {
        block_on(parent->send_request(QlxRequest::make("m", Value::object())));
        code = 1;
      } catch (const QlxError& e) {
        if (e.message().rfind("Transport error: Failed to send: ", 0) != 0) code = 2;
      }
      // Half of the 120-second limit, so a send that ended by timing out is told apart from one
      // that failed at once.
      if (std::chrono::steady_clock::now() - started > 60s) code = 5;
      // Dropped before the child connects on its own; the parent's request after the fork shows
      // that this did not close the shared connection.
      parent.reset();
      // The server's threads were not copied by the fork. The child uses its copy of the object
      // for the address alone and is served by the parent.
      auto own = block_on(WebSocketTransport::connect(server.url(), std::nullopt, 60s));
      if (*block_on(own->send_request(QlxRequest::make("m", Value{{"who", "child"}}))).result != Value({{"who", "child"}}))
        code = 3;
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t got = 0;
  // A safety net against a child that hangs.
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       (got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  // Zero from waitpid with WNOHANG means that the child is still running. It is killed and then
  // waited for, so that no zombie is left.
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child hung";
  }
  // A child ended by a signal has no exit code, so this has to hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*block_on(parent->send_request(QlxRequest::make("m", Value{{"who", "parent again"}}))).result,
            Value({{"who", "parent again"}}));
  // Two messages from the parent and one from the child's own connection. The send on the
  // inherited connection left nothing at the server.
  EXPECT_EQ(server.messages().size(), 3u);
}

// Sets an environment variable for a scope and puts the old state back, unsetting the variable if
// it was not set before. The name is kept as a pointer and must outlive the guard, as a string
// literal does.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class WebSocketTls : public ::testing::Test {
 protected:
  // Certificates are made once for the suite. The tests use them by path, so the directory that
  // holds them stays until the suite is torn down.
  static void SetUpTestSuite() {
    dir_ = new zuv::testing::TempWorkspace("zuv-qlx-tls");
    certs_ = zuv::testing::TestCerts::make(dir_->str(), "good");
    other_ = zuv::testing::TestCerts::make(dir_->mkdir("other").string(), "other");
    // Issued for example.test, a name the tests do not connect to. A client that trusts its CA
    // must still refuse it.
    misnamed_ = zuv::testing::TestCerts::make(dir_->mkdir("misnamed").string(), "misnamed", "DNS:example.test");
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline zuv::testing::TempWorkspace* dir_ = nullptr;
  static inline zuv::testing::TestCerts certs_, other_, misnamed_;
};

TEST_F(WebSocketTls, TrustsTheStoreNamedBySslCertFile) {
  WsServer server(echo, zuv::testing::WsTls{certs_.cert_file, certs_.key_file});
  EnvGuard file("SSL_CERT_FILE", certs_.ca_file);
  // The same certificate has to be accepted for the IP address and for the host name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto t = block_on(WebSocketTransport::connect(server.url(host) + "/h?x=1", AuthConfig{ApiKey{"k"}}));
    EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value{{"tls", host}}))).result, Value({{"tls", host}}));
  }
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/h?x=1&api_key=k", "/h?x=1&api_key=k"}));
}

TEST_F(WebSocketTls, TrustsTheStoreNamedBySslCertDir) {
  WsServer server(echo, zuv::testing::WsTls{certs_.cert_file, certs_.key_file});
  const std::string hashed = certs_.hashed_ca_dir(dir_->str() + "/hashed");
  // The file named here does not exist, so the CA can be found through the directory alone.
  // OpenSSL looks up certificates in such a directory by file names made from a hash of the
  // subject, hence the hashed copy.
  EnvGuard file("SSL_CERT_FILE", dir_->str() + "/missing.pem");
  EnvGuard dir("SSL_CERT_DIR", hashed);
  auto t = block_on(WebSocketTransport::connect(server.url(), std::nullopt));
  EXPECT_TRUE(block_on(t->send_request(QlxRequest::make("m", Value::object()))).result);
}

TEST_F(WebSocketTls, RefusesAnUntrustedServer) {
  WsServer server(echo, zuv::testing::WsTls{certs_.cert_file, certs_.key_file});
  // The file holds a CA that did not sign the server's certificate, and the directory below was
  // not created, so neither setting offers the right one.
  EnvGuard file("SSL_CERT_FILE", other_.ca_file);
  EnvGuard dir("SSL_CERT_DIR", dir_->str() + "/none");
  auto e = error_of([&] { block_on(WebSocketTransport::connect(server.url(), AuthConfig{BearerToken{"tok"}})); });
  EXPECT_EQ(e.detail().rfind("WebSocket connection failed: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("certificate verify failed"), std::string::npos) << e.message();
  EXPECT_TRUE(server.messages().empty());
}

TEST_F(WebSocketTls, RefusesACertificateForAnotherName) {
  WsServer server(echo, zuv::testing::WsTls{misnamed_.cert_file, misnamed_.key_file});
  // The signing CA is trusted here, which leaves the mismatch of names as the reason to refuse.
  EnvGuard file("SSL_CERT_FILE", misnamed_.ca_file);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto e = error_of([&] { block_on(WebSocketTransport::connect(server.url(host), std::nullopt)); });
    EXPECT_EQ(e.variant(), QlxErrorKind::Transport);
    EXPECT_NE(e.message().find("certificate verify failed"), std::string::npos) << e.message();
  }
  // The handshake fails before the upgrade request is sent. No target, where a credential would
  // stand, reaches the server.
  EXPECT_TRUE(server.targets().empty());
}

}  // namespace
}  // namespace zuv_qlx::transport::websocket
