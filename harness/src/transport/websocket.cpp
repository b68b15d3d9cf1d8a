// Boost.Beast stays inside this file: it is heavy to compile.
// Beast 1.74 asserts in a read that was waiting while a close completed,
// although it then ends that read with the error as it should.
#define BOOST_DISABLE_ASSERTS
#include "harness/src/transport/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <variant>

#include "harness/src/error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace zuv_qlx::transport::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// Parses ws[s]://[user@]host[:port][/path][?query]; throws std::runtime_error.
Endpoint parse_url(const std::string& url) {
  Endpoint e;
  std::string_view rest = url;
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) throw std::runtime_error("URL has no scheme");
  std::string scheme = zuv::platform::ascii_lower(rest.substr(0, scheme_end));
  if (scheme == "wss") e.tls = true;
  else if (scheme != "ws") throw std::runtime_error("URL scheme is not ws or wss");
  rest.remove_prefix(scheme_end + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::runtime_error("invalid IPv6 address in URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::runtime_error("invalid port in URL");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw std::runtime_error("URL has no host");
  for (char c : port)
    if (c < '0' || c > '9') throw std::runtime_error("invalid port in URL");
  e.host = std::string(host);
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  std::string shown = authority.front() == '[' ? "[" + e.host + "]" : e.host;
  e.host_header = port.empty() ? shown : shown + ":" + std::string(port);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  e.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return e;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// The connection and its I/O thread. Every operation on the stream runs on
// that thread; callers post work and wait for its completion. Handlers hold
// plain pointers: only the I/O thread's own task keeps the connection alive
// while the context runs, so it is never destroyed inside run().
class WebSocketTransport::Connection {
 public:
  virtual ~Connection() = default;
  // Blocks until flushed; throws Failure with the stream's error text.
  virtual void send(std::string text) = 0;
  virtual void send_close() = 0;
  // Closes the socket; the reader and the I/O thread then end.
  virtual void shut_down() = 0;
};

namespace {

template <class Stream>
class BeastConnection final : public WebSocketTransport::Connection {
 public:
  BeastConnection(Endpoint endpoint, std::shared_ptr<PendingRequests> pending)
      : endpoint_(std::move(endpoint)), pending_(std::move(pending)), work_(asio::make_work_guard(ioc_)) {}

  asio::io_context& ioc() { return ioc_; }
  Stream& stream() { return *ws_; }
  asio::ssl::context* tls_context() { return tls_ ? &*tls_ : nullptr; }

  void make_stream() {
    if constexpr (std::is_same_v<Stream, ws::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      tls_.emplace(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();  // reads SSL_CERT_FILE / SSL_CERT_DIR
      tls_->set_verify_mode(asio::ssl::verify_peer);
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
  }

  // Runs on the calling thread's pool task: resolve, connect, TLS, upgrade.
  void open() {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    asio::post(ioc_, [this, done] { start_resolve(done); });
    std::string err = result.get();
    if (!err.empty()) throw Failure(err);
  }

  void send(std::string text) override { run_write(Job{false, std::move(text), nullptr}); }
  void send_close() override { run_write(Job{true, {}, nullptr}); }

  void shut_down() override {
    asio::post(ioc_, [this] {
      error_code ec;
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws_).socket().close(ec);
      fail_queue("connection dropped");
    });
    work_.reset();
  }

 private:
  using Done = std::shared_ptr<std::promise<std::string>>;
  struct Job {
    bool close = false;
    std::string text;
    std::shared_ptr<std::promise<std::string>> done;
  };

  void start_resolve(Done done) {
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [this, done](error_code ec, tcp::resolver::results_type results) {
                              if (ec) return done->set_value(ec.message());
                              auto& lowest = beast::get_lowest_layer(*ws_);
                              lowest.expires_after(kConnectTimeout);
                              lowest.async_connect(results, [this, done](error_code ec, const tcp::endpoint&) {
                                if (ec) return done->set_value(ec.message());
                                after_connect(done);
                              });
                            });
  }

  void after_connect(Done done) {
    if constexpr (std::is_same_v<Stream, ws::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      SSL* ssl = ws_->next_layer().native_handle();
      if (is_ip_literal(endpoint_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint_.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str());
        SSL_set1_host(ssl, endpoint_.host.c_str());
      }
      ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [this, done](error_code ec) {
        if (ec) return done->set_value(ec.message());
        upgrade(done);
      });
    } else {
      upgrade(done);
    }
  }

  void upgrade(Done done) {
    beast::get_lowest_layer(*ws_).expires_never();
    ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = kConnectTimeout;
    ws_->set_option(t);
    ws_->async_handshake(endpoint_.host_header, endpoint_.target, [this, done](error_code ec) {
      if (ec) return done->set_value(ec.message());
      ws_->text(true);
      done->set_value({});
      read_next();
    });
  }

  // The reader: routes text messages that are responses; stops at the end
  // of the stream, a close from the server or any read error.
  void read_next() {
    ws_->async_read(buffer_, [this](error_code ec, std::size_t) {
      if (ec) return;
      if (ws_->got_text()) {
        std::string text = beast::buffers_to_string(buffer_.data());
        try {
          pending_->deliver(protocol::parse_response(text));
        } catch (const std::exception&) {
          // A frame that is no response answers no waiting request; the reader goes on.
        }
      }
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  void run_write(Job job) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    job.done = done;
    asio::post(ioc_, [this, job = std::move(job)]() mutable {
      queue_.push_back(std::move(job));
      if (queue_.size() == 1) write_front();
    });
    std::string err = result.get();
    if (!err.empty()) throw Failure(err);
  }

  void write_front() {
    Job& job = queue_.front();
    auto finish = [this](error_code ec, auto&&...) {
      if (queue_.front().done) queue_.front().done->set_value(ec ? ec.message() : std::string());
      queue_.pop_front();
      if (!queue_.empty()) write_front();
    };
    if (!job.close) return ws_->async_write(asio::buffer(job.text), finish);
    if (!ws_->is_open()) {
      job.done->set_value(beast::error_code(ws::error::closed).message());
      queue_.pop_front();
      if (!queue_.empty()) write_front();
      return;
    }
    // The caller does not wait for the close handshake: Beast 1.74 finishes
    // it only at its time limit while a read is outstanding, and ours always is.
    job.done->set_value({});
    job.done.reset();
    ws_->async_close(ws::close_reason{}, finish);
  }

  void fail_queue(const std::string& why) {
    // The job at the front still has its operation running: it completes with an error.
    while (queue_.size() > 1) {
      queue_.back().done->set_value(why);
      queue_.pop_back();
    }
  }

  Endpoint endpoint_;
  std::shared_ptr<PendingRequests> pending_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_{ioc_};
  std::optional<asio::ssl::context> tls_;
  std::optional<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Job> queue_;
};

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
std::shared_ptr<WebSocketTransport::Connection> open_connection(Endpoint endpoint,
                                                                 std::shared_ptr<PendingRequests> pending) {
  auto conn = std::make_shared<BeastConnection<Stream>>(std::move(endpoint), std::move(pending));
  conn->make_stream();
  zuv::platform::spawn_detached([conn] { conn->ioc().run(); });
  try {
    conn->open();
  } catch (...) {
    conn->shut_down();
    throw;
  }
  return conn;
}

}  // namespace

std::string address_with_credential(const std::string& url, const std::optional<AuthConfig>& auth) {
  if (!auth) return url;
  std::string param = std::holds_alternative<ApiKey>(auth->method) ? "api_key=" : "token=";
  param += percent_encode(secret_of(*auth));
  std::size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + param + fragment;
}

std::shared_ptr<WebSocketTransport> WebSocketTransport::connect(const std::string& url,
                                                                std::optional<AuthConfig> auth,
                                                                std::chrono::milliseconds response_timeout) {
  std::shared_ptr<WebSocketTransport> t(new WebSocketTransport());
  if (auth) t->secrets_.push_back(secret_of(*auth));
  t->pending_ = std::make_shared<PendingRequests>();
  t->timeout_ = response_timeout;
  try {
    Endpoint endpoint = parse_url(address_with_credential(url, auth));
    t->conn_ = endpoint.tls ? open_connection<TlsStream>(std::move(endpoint), t->pending_)
                            : open_connection<PlainStream>(std::move(endpoint), t->pending_);
  } catch (const std::exception& e) {
    throw QlxError::transport(t->scrub("WebSocket connection failed: " + std::string(e.what())));
  }
  return t;
}

WebSocketTransport::~WebSocketTransport() {
  if (conn_) conn_->shut_down();
}

std::string WebSocketTransport::scrub(std::string text) const { return redact(std::move(text), secrets_); }

QlxResponse WebSocketTransport::send_request(QlxRequest request) {
  auto ticket = pending_->add(request.id);
  try {
    conn_->send(protocol::to_json_text(request));
  } catch (const std::exception& e) {
    pending_->remove(ticket);
    throw QlxError::transport(scrub("Failed to send: " + std::string(e.what())));
  }
  return pending_->wait(ticket, timeout_);
}

void WebSocketTransport::send_notification(QlxNotification notification) {
  try {
    conn_->send(protocol::to_json_text(notification));
  } catch (const std::exception& e) {
    throw QlxError::transport(scrub("Failed to send: " + std::string(e.what())));
  }
}

void WebSocketTransport::close() {
  try {
    conn_->send_close();
  } catch (const std::exception& e) {
    throw QlxError::transport(scrub("Failed to close: " + std::string(e.what())));
  }
}

}  // namespace zuv_qlx::transport::websocket
