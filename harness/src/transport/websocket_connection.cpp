// The WebSocket connection over Boost.Beast. Beast's templates are costly to
// compile, so this unit instantiates as few of them as it can: one websocket
// stream type serves ws and wss (its next layer is a small type-erased stream
// over either a TCP socket or a TLS stream on one), permessage-deflate is
// left out, and the socket and TLS operations each see one handler type.
//
// Beast 1.74 asserts in a read that was waiting while a close completed,
// although it then ends that read with the error as it should.
#define BOOST_DISABLE_ASSERTS
#include "harness/src/transport/websocket_connection.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/await.hpp"
#include "platform/error.hpp"

namespace zuv_qlx::transport::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Resolving, connecting, the TLS handshake and the upgrade, together.
constexpr std::chrono::seconds kOpenTimeout{30};
// The closing handshake: how long a close waits for the server's answer.
constexpr std::chrono::seconds kCloseTimeout{30};

// A completion handler of any type behind one type, so that the socket and
// TLS operations are instantiated once, whichever Beast operation waits.
class AnyHandler {
 public:
  template <class H>
  explicit AnyHandler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
  void operator()(error_code ec, std::size_t n) {
    auto impl = std::move(impl_);
    impl->call(ec, n);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(error_code ec, std::size_t n) = 0;
  };
  template <class H>
  struct Impl final : Base {
    template <class T>
    explicit Impl(T&& h) : handler(std::forward<T>(h)) {}
    void call(error_code ec, std::size_t n) override { std::move(handler)(ec, n); }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};

// The byte stream under the WebSocket: a TCP socket, or TLS over one.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual tcp::socket& socket() = 0;
  virtual void read_some(std::vector<asio::mutable_buffer> buffers, AnyHandler handler) = 0;
  virtual void write_some(std::vector<asio::const_buffer> buffers, AnyHandler handler) = 0;
};

class PlainLayer final : public Layer {
 public:
  explicit PlainLayer(asio::io_context& ioc) : socket_(ioc) {}
  tcp::socket& socket() override { return socket_; }
  void read_some(std::vector<asio::mutable_buffer> buffers, AnyHandler handler) override {
    socket_.async_read_some(std::move(buffers), std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> buffers, AnyHandler handler) override {
    socket_.async_write_some(std::move(buffers), std::move(handler));
  }

 private:
  tcp::socket socket_;
};

class TlsLayer final : public Layer {
 public:
  TlsLayer(asio::io_context& ioc, asio::ssl::context& tls) : stream_(ioc, tls) {}
  tcp::socket& socket() override { return stream_.next_layer(); }
  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  void read_some(std::vector<asio::mutable_buffer> buffers, AnyHandler handler) override {
    stream_.async_read_some(std::move(buffers), std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> buffers, AnyHandler handler) override {
    stream_.async_write_some(std::move(buffers), std::move(handler));
  }

 private:
  asio::ssl::stream<tcp::socket> stream_;
};

// The websocket stream's next layer. Tearing down closes the socket at once:
// a server that answers the close frame but keeps the connection open never
// holds the connection, and no TLS close_notify is waited for.
class AnyStream {
 public:
  using executor_type = asio::io_context::executor_type;

  AnyStream(executor_type ex, std::unique_ptr<Layer> layer) : ex_(ex), layer_(std::move(layer)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Layer& layer() { return *layer_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    layer_->read_some(
        std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)),
        AnyHandler(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    layer_->write_some(
        std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)),
        AnyHandler(std::forward<Handler>(handler)));
  }

  void close() {
    error_code ignored;
    layer_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    layer_->socket().close(ignored);
  }

  friend void beast_close_socket(AnyStream& s) { s.close(); }
  friend void teardown(beast::role_type, AnyStream& s, error_code& ec) {
    s.close();
    ec = {};
  }
  template <class Handler>
  friend void async_teardown(beast::role_type, AnyStream& s, Handler&& handler) {
    s.close();
    asio::post(s.ex_, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
  }

 private:
  executor_type ex_;
  std::unique_ptr<Layer> layer_;
};

bool is_ip_literal(const std::string& host) {
  unsigned char addr[16];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

std::string closed_text() { return beast::error_code(ws::error::closed).message(); }

// Where the handlers of an operation's steps send its outcome.
using Done = std::shared_ptr<zuv::platform::OneshotSender<std::string>>;

std::pair<Done, Outcome> outcome() {
  auto [tx, rx] = zuv::platform::oneshot<std::string>();
  return {std::make_shared<zuv::platform::OneshotSender<std::string>>(std::move(tx)), std::move(rx)};
}

// The context of every connection of the process and the thread that runs
// it: made with the first connection and kept for the process, as the
// timer's thread is. An idle context only waits in epoll; stopping it with
// the last connection would race a connection opening just then, and start
// the thread (and Asio's resolver thread) anew for a client that reconnects.
struct IoThread {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
};

// The I/O thread of this process. A forked child starts a generation of its
// own at its first connection: no thread runs the parent's context there, and
// its state (locks, queues, the epoll set shared with the parent) is left as
// it is.
struct Generation {
  std::once_flag started;
  IoThread* io = nullptr;  // leaked on purpose: it serves the rest of the process
};
Generation* g_generation = new Generation;
[[maybe_unused]] const int g_fork_watch = pthread_atfork(nullptr, nullptr, [] { g_generation = new Generation; });

Generation& running_generation() {
  Generation& g = *g_generation;
  std::call_once(g.started, [&g] {
    g.io = new IoThread;
    std::thread([io = g.io] {
      pthread_setname_np(pthread_self(), "zuv-code-ws");
      // The work guard is never released: run() returns only when a handler
      // throws, and the context then runs on.
      for (;;) {
        try {
          io->ioc.run();
        } catch (const std::exception&) {
        }
      }
    }).detach();
  });
  return g;
}

// Every operation on the stream runs on the I/O thread; callers post work and
// await its outcome. Every handler holds the session, so that it goes once
// its last operation has completed and its handle is gone.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& ioc, Endpoint endpoint, ConnectionEvents events)
      : endpoint_(std::move(endpoint)), events_(std::move(events)), ioc_(ioc) {
    std::unique_ptr<Layer> layer;
    if (endpoint_.tls) {
      tls_.emplace(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();  // reads SSL_CERT_FILE / SSL_CERT_DIR
      tls_->set_verify_mode(asio::ssl::verify_peer);
      auto tls_layer = std::make_unique<TlsLayer>(ioc_, *tls_);
      tls_layer_ = tls_layer.get();
      layer = std::move(tls_layer);
    } else {
      layer = std::make_unique<PlainLayer>(ioc_);
    }
    ws_.emplace(ioc_.get_executor(), std::move(layer));
  }

  // Resolve, connect, TLS, upgrade, then the reader.
  Outcome open() {
    auto [done, result] = outcome();
    asio::post(ioc_, [self = shared_from_this(), done = std::move(done)] { self->start_open(done); });
    return std::move(result);
  }

  Outcome send(std::string text) { return enqueue_job(false, std::move(text)); }
  Outcome send_close() { return enqueue_job(true, {}); }

  void drop() {
    asio::post(ioc_, [self = shared_from_this()] { self->end(); });
  }

 private:
  struct Job {
    bool close = false;
    std::string text;
    Done done;
  };

  Outcome enqueue_job(bool close, std::string text) {
    auto [done, result] = outcome();
    asio::post(ioc_, [self = shared_from_this(), job = Job{close, std::move(text), std::move(done)}]() mutable {
      self->enqueue(std::move(job));
    });
    return std::move(result);
  }

  void start_open(Done done) {
    open_timer_.expires_after(kOpenTimeout);
    open_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
      if (ec || !opening_) return;  // a cancel that came after the expiry
      open_timed_out_ = true;
      resolver_.cancel();
      ws_->next_layer().close();
    });
    resolver_.async_resolve(
        endpoint_.host, endpoint_.port,
        [this, self = shared_from_this(), done](error_code ec, tcp::resolver::results_type results) {
          // A connection ended meanwhile keeps its socket closed.
          if (ended_) ec = asio::error::operation_aborted;
          if (ec) return open_failed(done, ec);
          asio::async_connect(ws_->next_layer().layer().socket(), results,
                              [this, self, done](error_code ec, const tcp::endpoint&) {
                                if (ec) return open_failed(done, ec);
                                after_connect(done);
                              });
        });
  }

  void open_failed(const Done& done, error_code ec) {
    opening_ = false;
    open_timer_.cancel();
    (void)done->send(open_timed_out_ ? "timed out after " + std::to_string(kOpenTimeout.count()) + "s" : ec.message());
  }

  void after_connect(Done done) {
    if (!tls_layer_) return upgrade(std::move(done));
    SSL* ssl = tls_layer_->stream().native_handle();
    if (is_ip_literal(endpoint_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str());
      SSL_set1_host(ssl, endpoint_.host.c_str());
    }
    tls_layer_->stream().async_handshake(asio::ssl::stream_base::client, [this, self = shared_from_this(), done](error_code ec) {
      if (ec) return open_failed(done, ec);
      upgrade(done);
    });
  }

  void upgrade(Done done) {
    ws::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    ws_->async_handshake(endpoint_.host_header, endpoint_.target, [this, self = shared_from_this(), done](error_code ec) {
      if (ec) return open_failed(done, ec);
      opening_ = false;
      open_timer_.cancel();
      ws_->text(true);
      (void)done->send({});
      read_next();
    });
  }

  // The reader: hands on text messages; any read error, the server's close
  // frame included, ends the connection.
  void read_next() {
    ws_->async_read(buffer_, [this, self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return end();
      if (ws_->got_text()) events_.on_text(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  void enqueue(Job job) {
    if (ended_) {
      (void)job.done->send(closed_text());
      return;
    }
    queue_.push_back(std::move(job));
    if (queue_.size() == 1) write_front();
  }

  // The job at the front has its operation running until it completes.
  void write_front() {
    Job& job = queue_.front();
    if (!job.close) {
      ws_->async_write(asio::buffer(job.text), [this, self = shared_from_this()](error_code ec, std::size_t) {
        if (queue_.front().done) (void)queue_.front().done->send(ec ? ec.message() : std::string());
        next_job();
      });
      return;
    }
    // The caller does not wait for the closing handshake; the reader ends
    // the connection when the server answers it.
    (void)job.done->send({});
    job.done.reset();
    ws_->async_close(ws::close_reason{}, [this, self = shared_from_this()](error_code) { next_job(); });
  }

  void next_job() {
    queue_.pop_front();
    if (!queue_.empty()) write_front();
  }

  // Closes the socket and fails what waits; the operations still running
  // complete with errors.
  void end() {
    if (ended_) return;
    ended_ = true;
    open_timer_.cancel();
    resolver_.cancel();
    ws_->next_layer().close();
    if (events_.on_end) events_.on_end();
    // The front job's operation is still running: it fails by itself.
    while (queue_.size() > 1) {
      if (queue_.back().done) (void)queue_.back().done->send(closed_text());
      queue_.pop_back();
    }
  }

  Endpoint endpoint_;
  ConnectionEvents events_;
  asio::io_context& ioc_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer open_timer_{ioc_};
  bool opening_ = true;
  bool open_timed_out_ = false;
  std::optional<asio::ssl::context> tls_;
  TlsLayer* tls_layer_ = nullptr;
  std::optional<ws::stream<AnyStream, false>> ws_;
  beast::flat_buffer buffer_;
  std::deque<Job> queue_;
  bool ended_ = false;
};

// What the transport holds: the connection ends when it goes. A forked
// child leaves a connection of its parent's generation alone: nothing runs
// its context there, and tearing its socket down would take it out of the
// epoll set that the child shares with the parent.
class Handle final : public Connection {
 public:
  Handle(const Generation& generation, std::shared_ptr<Session> session)
      : generation_(&generation), session_(std::move(session)) {}
  ~Handle() override {
    if (inherited()) (void)new std::shared_ptr<Session>(std::move(session_));  // never destroyed here
    else session_->drop();
  }

  Session& session() { return *session_; }
  Outcome send(std::string text) override { return inherited() ? over() : session_->send(std::move(text)); }
  Outcome send_close() override { return inherited() ? over() : session_->send_close(); }
  void drop() override {
    if (!inherited()) session_->drop();
  }

 private:
  bool inherited() const { return generation_ != g_generation; }
  static Outcome over() {
    auto [done, result] = zuv::platform::oneshot<std::string>();
    (void)done.send(closed_text());
    return std::move(result);
  }

  const Generation* generation_;
  std::shared_ptr<Session> session_;
};

}  // namespace

zuv::platform::Async<std::unique_ptr<Connection>> open_connection(Endpoint endpoint, ConnectionEvents events) {
  Generation& generation = running_generation();
  auto conn = std::make_unique<Handle>(
      generation, std::make_shared<Session>(generation.io->ioc, std::move(endpoint), std::move(events)));
  auto opened = conn->session().open();
  auto r = co_await zuv::platform::recv_async(opened);
  if (!r || !r.value->empty()) throw zuv::Error(r ? *r.value : closed_text());
  co_return conn;
}

}  // namespace zuv_qlx::transport::websocket
