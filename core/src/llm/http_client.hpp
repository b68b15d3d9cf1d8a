#pragma once
// The JSON-POST transport under every provider client, and the builder of the
// HTTP clients used for LLM providers and MCP transports. The transport never
// retries and never judges a status: a 429 or a 500 is an ordinary answer.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json/value.hpp"

namespace zuv::llm {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// An owned stream of body chunks, read by the coroutine that opened it (on
// its loop). Dropping it abandons the rest of the body (and aborts its
// transfer).
class ByteStream {
 public:
  using Item = std::variant<std::string, Error>;

  // The awaiter's steps: a transport's body.
  class Source {
   public:
    virtual ~Source() = default;
    // take() gives the next chunk (or the end) without waiting.
    virtual bool ready() = 0;
    // Resumes `h` on its loop once ready().
    virtual void wait(std::coroutine_handle<> h) = 0;
    // The next chunk, nullopt at the end. Throws zuv::Error ("Stream error:
    // {}", the transport's error as it is otherwise) when the body broke off.
    virtual std::optional<std::string> take() = 0;
    // The consumer is done with the body before its end: the rest may be
    // read and dropped by the loop instead of aborting the transfer, so that
    // the connection is kept. The default aborts.
    virtual void let_finish(std::unique_ptr<Source> self) { self.reset(); }
  };

  class Next {
   public:
    bool await_ready() { return !s_ || s_->ready(); }
    void await_suspend(std::coroutine_handle<> h) { s_->wait(h); }
    std::optional<std::string> await_resume() { return s_ ? s_->take() : std::nullopt; }

   private:
    friend class ByteStream;
    explicit Next(Source* s) : s_(s) {}
    Source* s_;
  };

  ByteStream() = default;  // ends at once
  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  // A stream that yields these items and ends.
  static ByteStream from_items(std::vector<Item> items);

  // Awaits the next chunk: nullopt at the end.
  Next next() { return Next(source_.get()); }
  // The awaiter's steps, for a reader that is an awaiter itself.
  bool ready() { return !source_ || source_->ready(); }
  void wait(std::coroutine_handle<> h) { source_->wait(h); }
  std::optional<std::string> take();
  // Done with it before its end (see Source::let_finish); it ends here.
  void let_finish();
  explicit operator bool() const { return static_cast<bool>(source_); }

 private:
  std::unique_ptr<Source> source_;
};

struct StreamingHttpResponse {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // raw header value when it is plain visible ASCII
  ByteStream stream;                       // the 2xx body; empty otherwise
  std::string error_body;                  // the non-2xx body as text; empty otherwise
  std::string content_type;                // the Content-Type header's value; empty when there is none
};

// A request body: the JSON text itself, in pieces that other bodies may share
// (see request_body.hpp for how the providers write it), shared so that
// retries and the transfer take no copies. The forms taking a value send its
// compact dump (invalid UTF-8 inside a string as U+FFFD).
using BodyText = std::shared_ptr<const platform::http::Body>;

// Every request is awaited by a coroutine under a loop; the arguments must
// outlive the await.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Throws zuv::Error: "Failed to send request to {}" (cause kept; the URL
  // without its secrets), or the transport's own error when the body read fails. Cancelling the token
  // aborts the transfer at once.
  virtual platform::Async<HttpResponse> post(const std::string& url, HeaderList headers, const BodyText& body,
                                             const platform::CancellationToken* cancel = nullptr) = 0;
  // Returns once the head has arrived (and, for a non-2xx status, the body).
  // Throws zuv::Error "Failed to send streaming request to {}" (cause kept;
  // the URL without its secrets). The 2xx body is read on the awaiting
  // coroutine's loop. The token stays attached to the stream: cancelling it
  // later ends the stream.
  virtual platform::Async<StreamingHttpResponse> post_streaming(
      const std::string& url, HeaderList headers, const BodyText& body,
      const platform::CancellationToken* cancel = nullptr) = 0;

  platform::Async<HttpResponse> post(const std::string& url, HeaderList headers, const Value& body,
                                     const platform::CancellationToken* cancel = nullptr);
  platform::Async<StreamingHttpResponse> post_streaming(const std::string& url, HeaderList headers,
                                                        const Value& body,
                                                        const platform::CancellationToken* cancel = nullptr);
};

class StandardHttpClient : public HttpClient {
 public:
  explicit StandardHttpClient(platform::http::Client client) : client_(std::move(client)) {}

  using HttpClient::post;
  using HttpClient::post_streaming;
  // With debug logging on, the body is logged as "HTTP POST to {url}: {body}",
  // pretty-printed, the model's earlier reasoning in it replaced by "[omitted]".
  platform::Async<HttpResponse> post(const std::string& url, HeaderList headers, const BodyText& body,
                                     const platform::CancellationToken* cancel = nullptr) override;
  // Logged like post(). The streamed body is read by the loop that sent
  // the request; dropped after its answer, its last bytes are still read
  // there (the connection is kept).
  platform::Async<StreamingHttpResponse> post_streaming(
      const std::string& url, HeaderList headers, const BodyText& body,
      const platform::CancellationToken* cancel = nullptr) override;

  const platform::http::Client& client() const { return client_; }

 private:
  platform::http::Client client_;
};

struct ExplicitProxyConfig {
  std::optional<std::string> http;
  std::optional<std::string> https;
};

// The first of the two variables that is set, valid text and not blank after trimming.
std::optional<std::string> first_non_empty_env(std::string_view first, std::string_view second);
// http_proxy / HTTP_PROXY and https_proxy / HTTPS_PROXY (else the HTTP value).
ExplicitProxyConfig proxy_config_from_env();

// The options of such a client: an optional total timeout, optional default
// headers and the proxies of the environment (nothing else: no NO_PROXY, no
// ALL_PROXY). The idle limit is the default one, or the total timeout when
// that is longer. Throws zuv::Error "Invalid HTTP proxy URL: {}" / "Invalid HTTPS
// proxy URL: {}" (secrets masked, parse error as cause).
platform::http::ClientOptions http_client_options(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                                  const std::optional<platform::http::Headers>& default_headers = std::nullopt);
// A client built from http_client_options; also throws when the client
// cannot be built. Its requests have the default idle limit
// (platform::http::default_idle_timeout()) besides the total timeout.
platform::http::Client build_http_client(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                         const std::optional<platform::http::Headers>& default_headers = std::nullopt);

// A fresh transport of its own for one provider client: no total timeout,
// the default idle limit for every request, streamed or not, and for opening
// its connection. Throws zuv::Error "failed to build default HTTP client"
// with the cause.
std::shared_ptr<HttpClient> default_http_client();

// Strips trailing "/", then every trailing "/v1", then trailing "/" again,
// from the path; a query or fragment stays as it is.
std::string normalize_base_url(std::string_view url);
// The base URL with `path` appended to its path, ahead of any query or fragment.
std::string join_url(std::string_view base, std::string_view path);

// A status number outside 100 to 999 counts as 500.
inline std::uint16_t effective_status(std::uint16_t status) {
  return (status < 100 || status > 999) ? std::uint16_t{500} : status;
}

}  // namespace zuv::llm
