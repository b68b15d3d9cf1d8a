#pragma once
// A loopback HTTP/1.1 server for tests.
//
// It listens on 127.0.0.1 with an ephemeral port, records every request it
// reads (method, request target, headers in order, exact body bytes, and the
// serial number of the connection that carried it) and answers with scripted
// replies, byte for byte: a reply is a list of steps (send these bytes, pause,
// stall until the client goes away, reset the connection, close it). Replies
// are taken from a queue in request order; when the queue is empty the
// handler (if set) makes one, else the server answers 500.
//
// Connections are kept alive between replies unless a reply closes them, so
// tests can check connection reuse through RecordedRequest::connection.
//
// A POST to a model API path (".../v1/messages", ".../chat/completions")
// with a JSON body is first checked against the provider's rules
// (support/provider_rules.hpp): a body the provider would refuse is answered
// 400 in the provider's error shape, without taking a scripted reply, and the
// test fails when the server goes unless it allowed refusals. A test of a
// client's plain conversion, which sends what it is given, turns the check
// off with accept_any_body().
//
// It also serves as a recording proxy: a request sent through it as an HTTP
// proxy is recorded with its absolute-form target ("http://host:port/path"),
// and an HTTPS tunnel request with method CONNECT and target "host:port".
//
//   zuv::testing::HttpServer server;
//   server.enqueue(Reply::json(200, R"({"ok":true})"));
//   server.enqueue(Reply::sse({"data: a\n", "\ndata: b\n\n"}, 20ms));
//   ... point the client at server.url() ...
//   EXPECT_EQ(server.request(0).body, "...");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zuv::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line
  std::string version;  // "HTTP/1.1"
  HeaderPairs headers;  // in the order sent, names as sent
  std::string body;     // exact bytes (a chunked body is de-chunked)
  std::size_t connection = 0;  // 1-based serial of the TCP connection

  // First value of the header (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::string path() const;  // target up to "?"
};

class Reply {
 public:
  struct Step {
    enum Kind { Send, Pause, Stall, Reset, Close } kind;
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };

  // The raw building blocks.
  Reply& send(std::string bytes);
  Reply& pause(std::chrono::milliseconds d);
  Reply& stall();  // waits until the client goes away (or the server stops)
  Reply& reset();  // aborts the connection with a TCP reset
  Reply& close();  // closes the connection (no keep-alive)
  // One chunk of a chunked body; end_chunks() writes the last chunk.
  Reply& chunk(std::string_view piece);
  Reply& end_chunks();

  // Whole bytes as given.
  static Reply raw(std::string bytes);
  // A head with Content-Length and the body.
  static Reply status(int code, std::string body, HeaderPairs headers = {});
  static Reply json(int code, std::string body, HeaderPairs headers = {});
  // A head with "Transfer-Encoding: chunked"; add chunk()/pause()/end_chunks().
  static Reply chunked_head(int code, HeaderPairs headers);
  // An event stream left open: the pieces, then nothing more (not even the
  // last chunk) until the client goes away.
  static Reply sse_stalled(const std::vector<std::string>& pieces);
  // A chunked body: each piece is one HTTP chunk, `gap` between pieces.
  static Reply chunked(int code, HeaderPairs headers, const std::vector<std::string>& pieces,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // 200 with content-type text/event-stream, chunked as above.
  static Reply sse(const std::vector<std::string>& pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                   HeaderPairs extra = {});
  // A head without length ("Connection: close"), the pieces, then close.
  static Reply until_close(int code, HeaderPairs headers, const std::vector<std::string>& pieces,
                           std::chrono::milliseconds gap = std::chrono::milliseconds(0));

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// The head of a response: status line (with its standard phrase) and headers.
std::string response_head(int code, const HeaderPairs& headers);

// Encodings for compressed-body tests.
std::string gzip(std::string_view data);
// A valid brotli stream holding the data in uncompressed meta-blocks.
std::string brotli_stored(std::string_view data);

class HttpServer {
 public:
  HttpServer();  // listens at once
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  void enqueue(Reply reply);
  void set_handler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest request(std::size_t i) const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Model requests are taken as they come (no provider check).
  void accept_any_body();
  // Refused model requests do not fail the test (it asked for them).
  void allow_refusals();
  // The faults of the model requests answered 400, in order.
  std::vector<std::string> refusals() const;

  std::size_t connection_count() const;
  // Connections that the client closed while a reply was still running
  // (during a stall, a pause or a write): the client gave up on the response.
  std::size_t client_aborts() const;
  bool wait_for_client_aborts(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  void stop();

 private:
  void accept_loop();
  void serve(int fd, std::size_t serial);
  // Records the request and takes its reply in one step: a request recorded
  // first gets the first scripted reply, even when another comes meanwhile.
  Reply record_and_reply(const RecordedRequest& req);
  bool run_reply(int fd, const Reply& reply, bool& keep_open);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Reply> queue_;
  std::size_t queue_head_ = 0;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  bool check_bodies_ = true;
  bool refusals_allowed_ = false;
  std::vector<std::string> refusals_;
  std::size_t connections_ = 0;
  std::size_t client_aborts_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zuv::testing
