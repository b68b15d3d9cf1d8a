#pragma once
// HTTP client over libcurl (curl stays inside http.cpp).
//
// A Client owns a pool of connection caches: a request takes an idle cache (or
// makes one), so sequential requests reuse their kept-alive connection while
// concurrent ones each get their own connection. Copies of a Client, and
// clients built with equal options and trust store, share the pool.
// Idle caches count against one budget for the whole process (the least
// recently used is closed beyond it), so idle clients hold no descriptors.
// A request is awaited by a coroutine under a loop: every client's transfers
// on that loop run in one curl multi handle driven by the loop, where the
// client's requests share one cache, so a waiting request holds no thread
// and no descriptor but its connection; a cache serves one client alone, so a
// connection made with one client's proxy and TLS options never carries
// another client's request.
//
// Proxies are only the ones given in ClientOptions: curl is told explicitly to
// use them (or none) and never reads a proxy variable or NO_PROXY itself;
// proxy_config_from_environment() reads the usual variables for callers that
// want them. Redirects are followed only when asked, and only to http and
// https URLs.
// TLS peers and host names are always verified, against the trust store of
// trust_store_from_environment().
// Every transfer has an idle limit: no byte for that long, from the start of
// connecting to the body's last byte, ends it with a Timeout error.
// Responses are decompressed (gzip, deflate, brotli, zstd) transparently.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/error.hpp"

namespace zuv::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of the named header (ASCII case-insensitive), or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Standard reason phrase of a status code, or nullopt when the code has none.
std::optional<std::string_view> reason_phrase(int status);
// "429 Too Many Requests"; "529 <unknown status code>" for a code without a phrase.
std::string status_display(int status);
// The kind of a failure answered with this status: 400 is Invalid; 401 and
// 403 are Refused; 404 is NotFound; 408 is Timeout; 429, 502, 503 and 504 are
// Unavailable; any other is Remote (the body tells the rest).
ErrorKind status_error_kind(int status) noexcept;

// A header name must be a non-empty token; a value may hold any byte but the
// control characters (CR, LF, NUL and the rest; tab is allowed).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// The charset parameter of a Content-Type value, unquoted; nullopt when it
// has none.
std::optional<std::string> charset_of(std::string_view content_type);
// Decodes a body as text by the charset of a Content-Type value: UTF-8 when
// none is declared or the name is unknown; invalid sequences become U+FFFD.
std::string decode_text(std::string_view body, std::string_view content_type);

// Checks that a proxy URL can be used (scheme http, https, socks4, socks4a,
// socks5 or socks5h; a bare "host:port" means http). Throws zuv::Error with
// the parser's message otherwise.
void validate_proxy_url(std::string_view url);
// The URL as it may be shown in errors, logs and reprs: the password of its
// user part (or a lone user name, commonly a token) and the values of query
// parameters whose names look like credentials become "***". A name looks
// like one when it holds "token", "key", "secret", "pass", "auth", "sig",
// "credential" or "session", or is one of the short names "k", "pw", "pwd",
// "jwt", "sid" and "code" (letter case aside).
std::string redact_url(std::string_view url);
// The texts redact_url hides, as written in the URL (empty ones left out).
std::vector<std::string> url_secrets(std::string_view url);
// Whether a query parameter's or header's name looks like one that carries a
// credential, by redact_url's rule.
bool credential_like_name(std::string_view name);

struct ProxyConfig {
  std::optional<std::string> http;   // used for http:// URLs only
  std::optional<std::string> https;  // used for https:// URLs only
  // Hosts reached without a proxy, in curl's NO_PROXY syntax.
  std::optional<std::string> no_proxy;
};

// The usual proxy variables, lower case before upper case: http_proxy, then
// all_proxy, for http URLs; https_proxy, then all_proxy, for https URLs;
// no_proxy. Empty and unusable values count as unset.
ProxyConfig proxy_config_from_environment();

// Where TLS peers are verified: the system's CA file and directory, each
// replaced by the one SSL_CERT_FILE or SSL_CERT_DIR names where that is set,
// as OpenSSL reads them (a file that cannot be read adds nothing; the
// directory may be a ':'-separated list of hashed directories).
struct TrustStore {
  // nullopt: the system's own; an empty text: none.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};
TrustStore trust_store_from_environment();

// The idle limit of a client that sets none.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{600};
// kDefaultIdleTimeout, unless a test made it shorter.
std::chrono::milliseconds default_idle_timeout();

struct ClientOptions {
  std::optional<std::chrono::milliseconds> timeout;          // whole transfer, connect to last body byte
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: curl's default
  // No byte received for this long (while connecting, before the head or in
  // the body, streamed or not) ends the transfer with a Timeout error. None:
  // default_idle_timeout() when the client is built.
  std::optional<std::chrono::milliseconds> idle_timeout;
  Headers default_headers;  // sent with every request unless the request names the header itself
  ProxyConfig proxy;
  // Redirects followed before the response is returned (to http and https
  // URLs only); 0 returns the redirect response itself.
  long max_redirects = 0;
};

// A request body that its holders share and none changes once it is
// written: bytes of its own with texts that other bodies share set in among
// them (a tool list or a system prompt written once for many requests, the
// kept text of a message), so that a thousand bodies alike hold those texts
// once. A transfer joins the pieces only while it sends them.
class Body {
 public:
  using Piece = std::shared_ptr<const std::string>;

  Body() = default;
  explicit Body(std::string text) : own_(std::move(text)) {}

  // Writing: bytes of its own go at the end of the body written so far...
  std::string& own() { return own_; }
  // ...and so does a shared text, held instead of copied.
  void share(Piece piece);

  std::size_t size() const { return own_.size() + shared_size_; }
  bool empty() const { return size() == 0; }
  // The body as the one run of bytes it already is, when nothing is to be joined.
  std::optional<std::string_view> contiguous() const;
  // The pieces joined.
  std::string text() const;
  // Calls f(bytes, piece) for each run of the body in order: `piece` is the
  // shared text the bytes are, or null for bytes of the body's own.
  template <class F>
  void for_each_run(F&& f) const {
    std::size_t from = 0;
    for (const auto& s : shared_) {
      if (s.at > from) f(std::string_view(own_).substr(from, s.at - from), static_cast<const Piece*>(nullptr));
      f(std::string_view(*s.piece), &s.piece);
      from = s.at;
    }
    if (from < own_.size()) f(std::string_view(own_).substr(from), static_cast<const Piece*>(nullptr));
  }

 private:
  struct Shared {
    std::size_t at;  // follows own_[0, at)
    Piece piece;
  };
  std::string own_;
  std::vector<Shared> shared_;
  std::size_t shared_size_ = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // in order; a repeated name adds another line
  std::string body;
  // When set, sent in place of `body`: the transfer shares it instead of
  // taking a copy, and holds it only until the answer's head.
  std::shared_ptr<const Body> shared_body;
  // Cancelling it aborts the transfer at once.
  std::optional<CancellationToken> cancel;
  // Sent once: a kept-alive connection found dead after the request went out
  // on it is not tried again on a fresh one, as the peer may have taken the
  // request; the send fails instead (Unavailable). For a message that must
  // not arrive twice.
  bool send_once = false;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // bytes after content decoding

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The body decoded by the declared charset; from a response let go of,
  // a body that is UTF-8 already is taken as it is.
  std::string text() const&;
  std::string text() &&;
};

// The request could not be sent or no response head arrived.
class SendError : public Error {
 public:
  using Error::Error;
  explicit SendError(const Error& e) : Error(e) {}
};
// The head arrived but reading the body failed.
class BodyError : public Error {
 public:
  using Error::Error;
  explicit BodyError(const Error& e) : Error(e) {}
};

namespace detail {
struct Transfer;
}  // namespace detail

// A streamed response read by a coroutine: the transfer runs on the loop of
// the coroutine that sent the request, which alone reads the body (others
// may only abort), and which must keep running until the body ends (a
// block_on's loop runs only while it waits). Destroying it (or abort())
// ends the transfer at once.
class AsyncStreamingResponse {
 public:
  // Awaits the next piece of the body: nullopt at its end. Throws BodyError
  // when the transfer fails (idle time-out, reset, cancellation, decoding).
  class NextChunk {
   public:
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    std::optional<std::string> await_resume();

   private:
    friend class AsyncStreamingResponse;
    explicit NextChunk(detail::Transfer* t) : t_(t) {}
    detail::Transfer* t_;
  };

  AsyncStreamingResponse(AsyncStreamingResponse&&) noexcept = default;
  AsyncStreamingResponse& operator=(AsyncStreamingResponse&&) noexcept;
  AsyncStreamingResponse(const AsyncStreamingResponse&) = delete;
  AsyncStreamingResponse& operator=(const AsyncStreamingResponse&) = delete;
  ~AsyncStreamingResponse() { abort(); }

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }
  // The URL that answered, after the redirects followed.
  const std::string& url() const { return url_; }

  NextChunk next_chunk() { return NextChunk(transfer_.get()); }
  // The rest of the body (the response must outlive the await).
  Async<std::string> read_all();
  void abort();

 private:
  friend class Client;
  AsyncStreamingResponse(std::shared_ptr<detail::Transfer> t, int status, Headers headers, std::string url)
      : transfer_(std::move(t)), status_(status), headers_(std::move(headers)), url_(std::move(url)) {}
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
  std::string url_;
};

class Client {
 public:
  // Throws zuv::Error when curl cannot be set up.
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const;

  // For coroutines under a loop (a worker or block_on): the transfer is
  // driven by that loop through curl's socket interface and holds no thread
  // while it waits. A request that is invalid in itself (method, URL, a
  // header) throws SendError at the call already, which reads the request
  // before it returns.
  // The whole response. The await throws SendError (nothing usable came
  // back) or BodyError (the body broke off).
  Async<Response> send(const Request& request) const;
  // Once the status and headers have arrived; the body then flows through
  // the response. The await throws SendError.
  Async<AsyncStreamingResponse> send_streaming(const Request& request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zuv::platform::http
