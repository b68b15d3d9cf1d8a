#pragma once
// The JSON-POST transport under every provider client, and the builder of the
// HTTP clients used for LLM providers and MCP transports. The transport never
// retries and never judges a status: a 429 or a 500 is an ordinary answer.
#include <chrono>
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

// An owned stream of body chunks; each item is a chunk of bytes or an error.
// Dropping it abandons the rest of the body (and aborts its transfer).
class ByteStream {
 public:
  using Item = std::variant<std::string, Error>;
  enum class Poll { Item, End, Timeout };

  class Source {
   public:
    virtual ~Source() = default;
    virtual Poll next(Item& out, platform::Deadline deadline) = 0;
  };

  ByteStream() = default;  // ends at once
  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  // A stream that yields these items and ends.
  static ByteStream from_items(std::vector<Item> items);

  // The next item, or nullopt at the end.
  std::optional<Item> next();
  // Waits for the next item only until the deadline.
  Poll next(Item& out, platform::Deadline deadline);

 private:
  std::unique_ptr<Source> source_;
};

struct StreamingHttpResponse {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // raw header value when it is plain visible ASCII
  ByteStream stream;                       // the 2xx body; empty otherwise
  std::string error_body;                  // the non-2xx body as text; empty otherwise
  // post_streaming_to with a sink whose consumer drives (BodySink::consumer_drives):
  // what runs the 2xx body's transfer, for the receiver of the sink's output
  // (Receiver::drive_by). Null when the transfer runs (or ran) by itself.
  std::shared_ptr<platform::ChannelPump> pump = nullptr;
};

// A request body: the JSON text itself (see request_body.hpp for how the
// providers write it), shared so that retries and the transfer take no
// copies. The forms taking a value send its compact dump (invalid UTF-8
// inside a string as U+FFFD).
using BodyText = std::shared_ptr<const std::string>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Throws zuv::Error: "Failed to send request to {}" (cause kept; the URL
  // without its secrets), or the transport's own error when the body read fails. Cancelling the token
  // aborts the transfer at once.
  virtual HttpResponse post(const std::string& url, HeaderList headers, const BodyText& body,
                            const platform::CancellationToken* cancel = nullptr) = 0;
  // Returns once the head has arrived (and, for a non-2xx status, the body).
  // Throws zuv::Error "Failed to send streaming request to {}" (cause kept;
  // the URL without its secrets).
  // The token stays attached to the stream: cancelling it later ends the stream.
  virtual StreamingHttpResponse post_streaming(const std::string& url, HeaderList headers, const BodyText& body,
                                               const platform::CancellationToken* cancel = nullptr) = 0;
  // post_streaming whose 2xx body goes to `sink` (the response's stream is
  // then empty): chunks as they come, then on_end with nullopt or the error
  // item the stream would have carried. This form reads post_streaming's
  // stream on a task of its own; a transport may hand the body over on its
  // transfer thread instead.
  virtual StreamingHttpResponse post_streaming_to(const std::string& url, HeaderList headers, const BodyText& body,
                                                  std::shared_ptr<platform::http::BodySink> sink,
                                                  const platform::CancellationToken* cancel = nullptr);

  // The awaitable forms of post and post_streaming_to, for a coroutine under
  // a loop: the same requests, answers and errors. The streamed form never
  // gives a pump: its 2xx body goes to `sink` (none: it is dropped) without
  // anyone waiting on the response. These defaults run the blocking forms on
  // the blocking pool, and the body of a streamed answer is then handed to the
  // sink on a thread of its own.
  virtual platform::Async<HttpResponse> post_async(const std::string& url, HeaderList headers, const BodyText& body,
                                                   const platform::CancellationToken* cancel = nullptr);
  virtual platform::Async<StreamingHttpResponse> post_streaming_to_async(
      const std::string& url, HeaderList headers, const BodyText& body,
      std::shared_ptr<platform::http::BodySink> sink, const platform::CancellationToken* cancel = nullptr);

  HttpResponse post(const std::string& url, HeaderList headers, const Value& body,
                    const platform::CancellationToken* cancel = nullptr);
  StreamingHttpResponse post_streaming(const std::string& url, HeaderList headers, const Value& body,
                                       const platform::CancellationToken* cancel = nullptr);
  StreamingHttpResponse post_streaming_to(const std::string& url, HeaderList headers, const Value& body,
                                          std::shared_ptr<platform::http::BodySink> sink,
                                          const platform::CancellationToken* cancel = nullptr);
};

class StandardHttpClient : public HttpClient {
 public:
  explicit StandardHttpClient(platform::http::Client client) : client_(std::move(client)) {}

  using HttpClient::post;
  using HttpClient::post_streaming;
  using HttpClient::post_streaming_to;
  // With debug logging on, the body is logged as "HTTP POST to {url}: {body}",
  // pretty-printed, the model's earlier reasoning in it replaced by "[omitted]".
  HttpResponse post(const std::string& url, HeaderList headers, const BodyText& body,
                    const platform::CancellationToken* cancel = nullptr) override;
  StreamingHttpResponse post_streaming(const std::string& url, HeaderList headers, const BodyText& body,
                                       const platform::CancellationToken* cancel = nullptr) override;
  // The body is parsed on the transfer's own thread, or, for a sink whose
  // consumer drives, on the threads that wait for the head and for its output.
  StreamingHttpResponse post_streaming_to(const std::string& url, HeaderList headers, const BodyText& body,
                                          std::shared_ptr<platform::http::BodySink> sink,
                                          const platform::CancellationToken* cancel = nullptr) override;
  // On the client's awaitable forms, logged like post. The streamed body is
  // read by a coroutine on the loop that sent the request, which must keep
  // running until the body ends; the sink's consumer is asked about twice a
  // second whether it went away.
  platform::Async<HttpResponse> post_async(const std::string& url, HeaderList headers, const BodyText& body,
                                           const platform::CancellationToken* cancel = nullptr) override;
  platform::Async<StreamingHttpResponse> post_streaming_to_async(
      const std::string& url, HeaderList headers, const BodyText& body,
      std::shared_ptr<platform::http::BodySink> sink, const platform::CancellationToken* cancel = nullptr) override;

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
