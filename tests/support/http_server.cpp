/*
 * Serves scripted HTTP/1.1 answers on a loopback port and records what clients send. An acceptor
 * thread starts one thread per connection; there serve() parses a request, record_and_reply()
 * stores it and picks a Reply, and serve() plays the steps of that Reply onto the socket. The
 * request list, reply queue, counters and open descriptors are shared under mu_, while cv_ wakes
 * waiting tests and paused replies. POST bodies for known model APIs are also checked against
 * provider rules, and the destructor turns recorded refusals into test failures unless they were
 * allowed.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "platform/json/value.hpp"
#include "support/provider_rules.hpp"

namespace zuv::testing {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and negative char values
// pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Ok goes on to the next step. Gone means the client went away or a write failed, and counts as a
// client abort. Closed means this side ended the connection, which does not count.
enum class StepResult { Ok, Gone, Closed };

}  // namespace

// ---- RecordedRequest --------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// ---- Reply ------------------------------------------------------------------------

Reply& Reply::send(std::string bytes) {
  steps_.push_back({Step::Send, std::move(bytes), {}});
  return *this;
}
Reply& Reply::pause(std::chrono::milliseconds d) {
  steps_.push_back({Step::Pause, {}, d});
  return *this;
}
Reply& Reply::stall() {
  steps_.push_back({Step::Stall, {}, {}});
  return *this;
}
Reply& Reply::reset() {
  steps_.push_back({Step::Reset, {}, {}});
  return *this;
}
Reply& Reply::close() {
  steps_.push_back({Step::Close, {}, {}});
  return *this;
}
Reply& Reply::chunk(std::string_view piece) {
  if (piece.empty()) return *this;  // an empty chunk would end the body
  // The size is written in hex without a prefix, so a piece of 26 bytes starts with "1a".
  return send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
}
Reply& Reply::end_chunks() { return send("0\r\n\r\n"); }

// Adds no framing of its own: the caller must pass Content-Length, Transfer-Encoding or Connection
// to tell the client where the body ends.
std::string response_head(int code, const HeaderPairs& headers) {
  auto phrase = platform::http::reason_phrase(code);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, phrase ? *phrase : std::string_view("Unknown"));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

Reply Reply::raw(std::string bytes) { return Reply().send(std::move(bytes)); }

Reply Reply::status(int code, std::string body, HeaderPairs headers) {
  // Computed from the body actually sent and added to the caller's headers, so a caller that
  // passes its own Content-Length sends the header twice.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return Reply().send(response_head(code, headers) + body);
}

Reply Reply::json(int code, std::string body, HeaderPairs headers) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return status(code, std::move(body), std::move(headers));
}

Reply Reply::chunked_head(int code, HeaderPairs headers) {
  headers.emplace_back("Transfer-Encoding", "chunked");
  return Reply().send(response_head(code, headers));
}

Reply Reply::chunked(int code, HeaderPairs headers, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds gap) {
  Reply r = chunked_head(code, std::move(headers));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The gap falls between pieces, not before the first: three pieces with a gap of 10 ms pause
    // for 20 ms in total.
    if (i > 0 && gap.count() > 0) r.pause(gap);
    r.chunk(pieces[i]);
  }
  return r.end_chunks();
}

Reply Reply::sse(const std::vector<std::string>& pieces, std::chrono::milliseconds gap, HeaderPairs extra) {
  HeaderPairs h{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return chunked(200, std::move(h), pieces, gap);
}

Reply Reply::sse_stalled(const std::vector<std::string>& pieces) {
  Reply r = chunked_head(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
  for (const auto& piece : pieces) r.chunk(piece);
  // The final zero chunk is left out, so the client has the pieces but is still waiting for the
  // end of the body.
  return r.stall();
}

Reply Reply::until_close(int code, HeaderPairs headers, const std::vector<std::string>& pieces,
                         std::chrono::milliseconds gap) {
  // With neither a length nor chunks, the end of the connection marks the end of the body, which
  // is why the Close step below is needed.
  headers.emplace_back("Connection", "close");
  Reply r = Reply().send(response_head(code, headers));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && gap.count() > 0) r.pause(gap);
    r.send(pieces[i]);
  }
  return r.close();
}

// ---- encodings --------------------------------------------------------------------

std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The buffer is sized for the worst case, so one deflate call with Z_FINISH can complete the
  // stream; anything but Z_STREAM_END is an error.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

// Wraps the data in uncompressed meta-blocks, so a valid brotli stream needs no compressor. For
// "hello" the header bits make the bytes 40 00 10, then come the five letters, then 03 as the
// empty last block. Empty input gives just the window bit and that last block.
std::string brotli_stored(std::string_view data) {
  // Bits are packed from the least significant end of each byte.
  std::string out;
  std::uint32_t acc = 0;
  int nbits = 0;
  // At most 7 bits are left over between calls and the widest value has 16, so acc never needs
  // more than 23 of its 32 bits.
  auto put = [&](std::uint32_t value, int bits) {
    acc |= value << nbits;
    nbits += bits;
    while (nbits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      nbits -= 8;
    }
  };
  auto align = [&] {
    if (nbits > 0) put(0, 8 - nbits);
  };
  put(0, 1);  // window bits 16
  // Keeps len - 1 at 32767 or less, which fits the 16 bits of a four-nibble length.
  constexpr std::size_t kBlock = 32768;
  for (std::size_t pos = 0; pos < data.size(); pos += kBlock) {
    std::size_t len = std::min(kBlock, data.size() - pos);
    put(0, 1);                                      // not the last meta-block
    put(0, 2);                                      // length in 4 nibbles
    put(static_cast<std::uint32_t>(len - 1), 16);   // length - 1
    put(1, 1);                                      // uncompressed
    // The raw bytes of an uncompressed block must start on a byte boundary.
    align();
    out.append(data.substr(pos, len));
  }
  put(1, 1);  // last meta-block
  put(1, 1);  // ... and empty
  align();
  return out;
}

// ---- HttpServer -------------------------------------------------------------------

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
  // getsockname reads the choice back for url().
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses listen_fd_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  // Joins the server's threads first, so the reads of refusals_ below need no lock.
  stop();
  if (refusals_allowed_) return;
  for (const auto& fault : refusals_)
    ADD_FAILURE() << "the loopback model server refused a request a provider would refuse: " << fault;
}

void HttpServer::accept_any_body() {
  std::lock_guard lk(mu_);
  // Bodies are still examined, but a fault is then neither recorded nor answered with 400.
  check_bodies_ = false;
}

void HttpServer::allow_refusals() {
  std::lock_guard lk(mu_);
  refusals_allowed_ = true;
}

std::vector<std::string> HttpServer::refusals() const {
  std::lock_guard lk(mu_);
  return refusals_;
}

std::string HttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpServer::enqueue(Reply reply) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(reply));
}

void HttpServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

RecordedRequest HttpServer::request(std::size_t i) const {
  std::lock_guard lk(mu_);
  if (i >= requests_.size()) throw std::out_of_range(fmt::format("no request #{} was recorded", i));
  return requests_[i];
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // n is a total since the server started, as requests_ is never cleared; a test waiting for one
  // more must add to the count it already has.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lk(mu_);
  return connections_;
}

std::size_t HttpServer::client_aborts() const {
  std::lock_guard lk(mu_);
  return client_aborts_;
}

bool HttpServer::wait_for_client_aborts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return client_aborts_ >= n; });
}

void HttpServer::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown wakes threads blocked on these sockets but leaves the descriptors open; serve()
    // closes its own. A second stop() has returned above.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // The lock is released by now, since the threads being joined take it too. The acceptor goes
  // first: it polls listen_fd_, and it alone adds to threads_, so both can be dealt with once it
  // has ended.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void HttpServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long it takes to notice stopping_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Checked again under the lock that registers the descriptor. Otherwise a connection accepted
    // while stop() ran would miss its shutdown.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Serials start at 1, and the latest one equals connection_count().
    std::size_t serial = ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, serial] { serve(fd, serial); });
  }
}

// Picks the answer in a fixed order: a provider refusal, the next queued reply, the handler, then
// a plain 500. A refusal uses up no queued reply, so that one still waits for the next request.
Reply HttpServer::record_and_reply(const RecordedRequest& req) {
  std::function<Reply(const RecordedRequest&)> handler;
  std::optional<Reply> scripted;
  std::optional<std::string> refusal;  // the provider's 400 body
  std::string fault_text;
  if (const auto api = req.method == "POST" ? model_api_of(req.target) : std::nullopt) {
    // Parses without throwing. A body that is not JSON skips the check and gets the scripted
    // answer.
    const Value body = Value::parse(req.body, nullptr, false);
    if (auto fault = body.is_discarded() ? std::nullopt : request_fault(*api, body)) {
      refusal = refusal_body(*api, *fault);
      fault_text = std::move(*fault);
    }
  }
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (refusal && check_bodies_) {
      refusals_.push_back(std::move(fault_text));
      scripted = Reply::json(400, std::move(*refusal));
    } else if (queue_head_ < queue_.size()) scripted = queue_[queue_head_++];
    else handler = handler_;
  }
  // Signalled before the reply is played, so wait_for_requests() returns even when that reply
  // stalls.
  cv_.notify_all();
  if (scripted) return std::move(*scripted);
  // Called on a copy and outside the lock, so a handler may use the server's accessors, and a slow
  // one does not hold up other connections. It can run on several connection threads at once.
  if (handler) return handler(req);
  return Reply::status(500, "no scripted reply", {{"Content-Type", "text/plain"}});
}

namespace {

// Reads more bytes into buf; false on end of stream, error or stop.
template <class Stopping>
bool read_more(int fd, std::string& buf, Stopping stopping) {
  for (;;) {
    if (stopping()) return false;
    // Waits in slices of 50 ms so that stopping() is asked again while the client stays silent.
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc == 0) continue;
    if (rc < 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void HttpServer::serve(int fd, std::size_t serial) {
  auto stopping = [this] {
    std::lock_guard lk(mu_);
    return stopping_;
  };
  // Lives as long as the connection: bytes read beyond one request stay here and begin the next.
  std::string buf;
  bool fd_closed = false;
  for (;;) {
    std::size_t end;
    bool ok = true;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!(ok = read_more(fd, buf, stopping))) break;
    // A client that closes an idle kept-alive connection ends up here and is not counted as an
    // abort.
    if (!ok) break;

    RecordedRequest req;
    req.connection = serial;
    std::string_view head(buf.data(), end);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // Splits at the first and last space: "GET /x HTTP/1.1" has them at 3 and 6, so the target is
    // the two characters from 4. With fewer than two spaces the connection is dropped.
    std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) break;
    req.method = std::string(line.substr(0, s1));
    req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(line.substr(s2 + 1));
    // The head stops before the blank line, so the last header has no line end; a request without
    // headers has none at all. Both cases show up as npos.
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      std::size_t colon = h.find(':');
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    }
    buf.erase(0, end + 4);

    auto expect = req.header("expect");
    // A client that sent this header may hold back its body until it sees the interim response, so
    // it must go out before the body is read.
    if (expect && iequals(*expect, "100-continue")) write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    auto te = req.header("transfer-encoding");
    if (te && iequals(*te, "chunked")) {
      for (;;) {
        std::size_t le;
        while ((le = buf.find("\r\n")) == std::string::npos)
          if (!(ok = read_more(fd, buf, stopping))) break;
        if (!ok) break;
        // stoul stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=1" gives 26.
        std::size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
        // Waits for the size line, its line end, the data and the line end after it. For
        // "5\r\nhello\r\n" le is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed.
        while (buf.size() < le + 2 + size + 2)
          if (!(ok = read_more(fd, buf, stopping))) break;
        if (!ok) break;
        req.body.append(buf, le + 2, size);
        buf.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
      if (!ok) break;
    } else if (auto cl = req.header("content-length")) {
      // Only the announced length is taken from buf. A request with neither framing header keeps
      // an empty body.
      std::size_t n = std::stoul(*cl);
      while (buf.size() < n)
        if (!(ok = read_more(fd, buf, stopping))) break;
      if (!ok) break;
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }
    bool keep_open = true;
    Reply reply = record_and_reply(req);
    StepResult result = StepResult::Ok;
    for (const auto& step : reply.steps()) {
      switch (step.kind) {
        case Reply::Step::Send:
          if (!write_all(fd, step.bytes)) result = StepResult::Gone;
          break;
        case Reply::Step::Pause: {
          std::unique_lock lk(mu_);
          // Waiting on cv_ lets stop() cut the pause short. Other notifications just test
          // stopping_ again and do not shorten it.
          cv_.wait_for(lk, step.delay, [&] { return stopping_; });
          if (stopping_) result = StepResult::Closed;
          break;
        }
        case Reply::Step::Stall:
          // Sends nothing, and reads and discards what arrives, because recv is how the client's
          // hang-up is noticed. It ends as Gone when the client leaves or as Closed when the
          // server stops.
          for (;;) {
            if (stopping()) {
              result = StepResult::Closed;
              break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char tmp[4096];
            if (::recv(fd, tmp, sizeof tmp, 0) <= 0) {
              result = StepResult::Gone;
              break;
            }
          }
          break;
        case Reply::Step::Reset: {
          // Lingering for zero seconds makes close send a reset instead of an orderly end of
          // stream.
          linger lg{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          {
            std::lock_guard lk(mu_);
            // Removed before the close: afterwards the kernel may give the same number to a new
            // connection, and stop() would shut down the wrong socket.
            open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
          }
          ::close(fd);
          fd_closed = true;
          result = StepResult::Closed;
          break;
        }
        case Reply::Step::Close:
          // Only marks the connection; steps listed after this one are still played before it
          // ends.
          keep_open = false;
          break;
      }
      if (result != StepResult::Ok) break;
    }
    if (result == StepResult::Gone) {
      {
        std::lock_guard lk(mu_);
        ++client_aborts_;
      }
      // Wakes wait_for_client_aborts(), whose count was raised under the lock just before.
      cv_.notify_all();
    }
    if (result != StepResult::Ok || !keep_open) break;
    auto conn = req.header("connection");
    if (conn && iequals(*conn, "close")) break;
  }
  // A reset has already closed the descriptor, and closing it twice could hit an unrelated one
  // that reused the number.
  if (!fd_closed) {
    {
      std::lock_guard lk(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace zuv::testing
