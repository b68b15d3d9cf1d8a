/*
 * Sends JSON POST requests and gives back either a whole answer or a stream of body chunks; it
 * also builds the HTTP client and edits base URLs. The forms taking a Value turn it into shared
 * text and await the BodyText forms, which build the request with json_post and turn send failures
 * into Error. A 2xx streamed answer moves into a ResponseSource owned by a ByteStream, while
 * another status has its body read at once into error_body. Client options take their proxies from
 * the environment and are checked before a client is made.
 */
#include "llm/http_client.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "llm/request_body.hpp"
#include "platform/await.hpp"
#include "platform/event_loop.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

namespace {

constexpr std::string_view kHttpLog = "zuv::llm::http";

class ItemsSource : public ByteStream::Source {
 public:
  explicit ItemsSource(std::vector<ByteStream::Item> items) : items_(std::move(items)) {}
  bool ready() override { return true; }
  // ready() is always true, so a co_await on Next skips this; a caller that uses wait() directly
  // is resumed inside the call.
  void wait(std::coroutine_handle<> h) override { h.resume(); }
  std::optional<std::string> take() override {
    if (pos_ >= items_.size()) return std::nullopt;
    auto& item = items_[pos_++];
    // pos_ has already moved past the error here. ByteStream::take() drops the source when this
    // throws, so items after an Error are not delivered through it.
    if (auto* e = std::get_if<Error>(&item)) throw *e;
    return std::move(std::get<std::string>(item));
  }

 private:
  std::vector<ByteStream::Item> items_;
  std::size_t pos_ = 0;
};

// The request body as the debug log shows it: the model's earlier reasoning,
// sent back inside assistant messages, is never written to a log.
Value loggable_body(const Value& body) {
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return body;
  // The masking is done on a copy, so the caller's value keeps its reasoning blocks.
  Value out = body;
  for (auto& m : out["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (auto& block : m["content"]) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      if (type == block.end() || !type->is_string()) continue;
      if (*type == "thinking") block["thinking"] = "[omitted]";
      else if (*type == "redacted_thinking") block["data"] = "[omitted]";
    }
  }
  return out;
}

// The text body as the debug log shows it: the dump of its value (pretty,
// as loggable_body leaves it); text that is not JSON is shown as it is.
std::string loggable_text(const std::string& body) {
  // The last argument turns parse exceptions off: bad text gives a discarded value, and logging a
  // body that is not JSON does not throw.
  Value v = Value::parse(body, nullptr, false);
  if (v.is_discarded()) return body;
  // With the replace handler, invalid UTF-8 is written as U+FFFD; the strict default would throw
  // out of a mere log call.
  return loggable_body(v).dump(2, ' ', false, Value::error_handler_t::replace);
}

// A transport failure as a stream's error item tells it.
Error stream_error(const std::exception& e) {
  std::string text = fmt::format("Stream error: {}", e.what());
  // An Error goes through with_message, so the result is made from the original; any other
  // exception contributes its what() text alone.
  const auto* z = dynamic_cast<const Error*>(&e);
  return z ? z->with_message(std::move(text)) : Error(std::move(text));
}

// The 2xx body of a streamed answer, read on the loop that sent its request.
class ResponseSource final : public ByteStream::Source {
 public:
  explicit ResponseSource(platform::http::AsyncStreamingResponse r) : r_(std::move(r)) {}
  // ready(), wait() and take() each ask r_ for a new awaiter and call one step on it, so the
  // progress of a read has to live in r_, not in the awaiter.
  bool ready() override { return r_.next_chunk().await_ready(); }
  void wait(std::coroutine_handle<> h) override { r_.next_chunk().await_suspend(h); }
  std::optional<std::string> take() override {
    try {
      return r_.next_chunk().await_resume();
    } catch (const std::exception& e) {
      throw stream_error(e);
    }
  }
  // `self` owns this very object. With a current loop it moves into the drain coroutine; without
  // one it is destroyed as the call returns, and the response with it.
  void let_finish(std::unique_ptr<Source> self) override {
    // Its last bytes are read (and dropped) on this loop: the connection goes back to the pool.
    if (platform::EventLoop::current()) platform::spawn_here(drain(std::move(self)));
  }

 private:
  // Static and taking `self` by value, so that the coroutine's frame owns the source: `r` points
  // into it and must stay valid across every suspension.
  static platform::Async<void> drain(std::unique_ptr<Source> self) {
    auto& r = static_cast<ResponseSource&>(*self).r_;
    while (co_await r.next_chunk()) {
    }
  }
  platform::http::AsyncStreamingResponse r_;
};

platform::http::Request json_post(const std::string& url, HeaderList headers, const BodyText& body,
                                  const platform::CancellationToken* cancel) {
  platform::http::Request req;
  if (cancel) req.cancel = *cancel;
  req.method = "POST";
  req.url = url;
  // Added only when the caller gave no content type, so a caller's own value wins and the header
  // is not sent twice.
  if (!platform::http::find_header(headers, "content-type")) headers.emplace_back("content-type", "application/json");
  req.headers = std::move(headers);
  req.shared_body = body;
  return req;
}

// Only guards the narrowing: -1 and 70000 become 500, while 404 and even 0 pass unchanged. The 100
// to 999 range is effective_status's concern.
std::uint16_t to_u16(int status) {
  return (status < 0 || status > 0xffff) ? std::uint16_t{500} : static_cast<std::uint16_t>(status);
}

// Tab and the bytes 32 to 126 pass, and so does an empty value; bytes from 128 up, such as those
// of UTF-8 text, are refused.
bool plain_visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

ByteStream ByteStream::from_items(std::vector<Item> items) {
  return ByteStream(std::make_unique<ItemsSource>(std::move(items)));
}

std::optional<std::string> ByteStream::take() {
  if (!source_) return std::nullopt;
  std::optional<std::string> chunk;
  try {
    chunk = source_->take();
  } catch (...) {
    // Dropped before the rethrow, so a broken body reports its error once: the next take() gives
    // nullopt and ready() is true.
    source_.reset();
    throw;
  }
  if (!chunk) source_.reset();
  return chunk;
}

void ByteStream::let_finish() {
  if (!source_) return;
  // The reference is taken while source_ still holds the object, because the call moves ownership
  // into its argument. source_ is null afterwards, so this stream reads as ended.
  Source& s = *source_;
  s.let_finish(std::move(source_));
}

namespace {
BodyText text_of(const Value& body) { return std::make_shared<const platform::http::Body>(detail::wire_text(body)); }
}  // namespace

platform::Async<HttpResponse> HttpClient::post(const std::string& url, HeaderList headers, const Value& body,
                                               const platform::CancellationToken* cancel) {
  // A named local in this coroutine's frame: the BodyText form takes it by reference, and it must
  // outlive the await.
  const BodyText text = text_of(body);
  co_return co_await post(url, std::move(headers), text, cancel);
}

platform::Async<StreamingHttpResponse> HttpClient::post_streaming(const std::string& url, HeaderList headers,
                                                                  const Value& body,
                                                                  const platform::CancellationToken* cancel) {
  const BodyText text = text_of(body);
  co_return co_await post_streaming(url, std::move(headers), text, cancel);
}

namespace {

void log_post(const std::string& url, const BodyText& body) {
  // Checked first because loggable_text parses and dumps the whole body, work that is wasted when
  // debug logging is off.
  if (platform::log::enabled(platform::log::Level::Debug))
    platform::log::debug(kHttpLog,
                         fmt::format("HTTP POST to {}: {}", platform::http::redact_url(url), loggable_text(body->text())));
}

Error send_failure(std::string_view what, const std::string& url, const platform::http::SendError& e) {
  return Error(fmt::format("Failed to send {} to {}", what, platform::http::redact_url(url)), Error(e));
}

}  // namespace

platform::Async<HttpResponse> StandardHttpClient::post(const std::string& url, HeaderList headers,
                                                       const BodyText& body,
                                                       const platform::CancellationToken* cancel) {
  log_post(url, body);
  auto req = json_post(url, std::move(headers), body, cancel);
  platform::http::Response resp;
  try {
    resp = co_await client_.send(req);
  } catch (const platform::http::SendError& e) {
    throw send_failure("request", url, e);
  } catch (const platform::http::BodyError& e) {
    throw Error(e);
  }
  // Braced initialisers run left to right, so the status is read before text() consumes resp.
  co_return HttpResponse{to_u16(resp.status), std::move(resp).text()};
}

namespace {

// What a streamed answer's head tells.
StreamingHttpResponse head_of(int status, std::optional<std::string> retry_after,
                              std::optional<std::string> content_type) {
  StreamingHttpResponse out;
  out.status = to_u16(status);
  // A value with other bytes is left out, as though the header had not been sent.
  if (retry_after && plain_visible_ascii(*retry_after)) out.retry_after = std::move(retry_after);
  out.content_type = std::move(content_type).value_or("");
  return out;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

platform::Async<StreamingHttpResponse> StandardHttpClient::post_streaming(
    const std::string& url, HeaderList headers, const BodyText& body, const platform::CancellationToken* cancel) {
  auto req = json_post(url, std::move(headers), body, cancel);
  // An optional, so that the response can be filled in inside the try and still be used after it.
  std::optional<platform::http::AsyncStreamingResponse> resp;
  try {
    resp.emplace(co_await client_.send_streaming(req));
  } catch (const platform::http::SendError& e) {
    throw send_failure("streaming request", url, e);
  }
  // The head is read before the response is moved into the stream below.
  StreamingHttpResponse out = head_of(resp->status(), resp->header("retry-after"), resp->header("content-type"));
  if (is_2xx(resp->status())) {
    out.stream = ByteStream(std::make_unique<ResponseSource>(std::move(*resp)));
    co_return out;
  }
  try {
    std::string bytes = co_await resp->read_all();
    out.error_body = platform::http::decode_text(bytes, out.content_type);
  } catch (const std::exception&) {
    // A failed read of the error body is swallowed, so the caller still gets the status, with an
    // empty error_body.
    out.error_body.clear();
  }
  co_return out;
}

std::optional<std::string> first_non_empty_env(std::string_view first, std::string_view second) {
  for (std::string_view name : {first, second}) {
    // getenv needs a terminated string, which a string_view does not promise; the temporary lives
    // until the call is over.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !platform::is_valid_utf8(v)) continue;
    std::string_view t = platform::trim(v);
    // A blank value falls through to the second name: "  " in the first and " abc " in the second
    // give "abc".
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

ExplicitProxyConfig proxy_config_from_env() {
  ExplicitProxyConfig c;
  c.http = first_non_empty_env("http_proxy", "HTTP_PROXY");
  c.https = first_non_empty_env("https_proxy", "HTTPS_PROXY");
  // The fallback runs one way: with only an HTTPS variable set, http stays empty.
  if (!c.https) c.https = c.http;
  return c;
}

// For example, if the default idle limit were 60 s, a 90 s timeout would raise the idle limit to
// 90 s, while a 30 s timeout would leave it alone.
platform::http::ClientOptions http_client_options(std::optional<std::chrono::milliseconds> timeout,
                                                  const std::optional<platform::http::Headers>& default_headers) {
  platform::http::ClientOptions opts;
  opts.timeout = timeout;
  // A caller that allows a longer whole exchange (an MCP server's tool time
  // limit) is not cut short by a silence shorter than that.
  if (timeout && *timeout > platform::http::default_idle_timeout()) opts.idle_timeout = timeout;
  if (default_headers) opts.default_headers = *default_headers;
  ExplicitProxyConfig proxy = proxy_config_from_env();
  // HTTP is checked first, so a bad value that https merely inherited from it is reported as an
  // invalid HTTP proxy URL.
  if (proxy.http) {
    try {
      platform::http::validate_proxy_url(*proxy.http);
    } catch (const Error& e) {
      throw Error(fmt::format("Invalid HTTP proxy URL: {}", platform::http::redact_url(*proxy.http)), e);
    }
  }
  if (proxy.https) {
    try {
      platform::http::validate_proxy_url(*proxy.https);
    } catch (const Error& e) {
      throw Error(fmt::format("Invalid HTTPS proxy URL: {}", platform::http::redact_url(*proxy.https)), e);
    }
  }
  opts.proxy.http = proxy.http;
  opts.proxy.https = proxy.https;
  return opts;
}

namespace {
platform::http::Client client_from(platform::http::ClientOptions opts) {
  try {
    return platform::http::Client(std::move(opts));
  } catch (const Error& e) {
    throw Error("failed to build HTTP client", e);
  }
}
}  // namespace

platform::http::Client build_http_client(std::optional<std::chrono::milliseconds> timeout,
                                         const std::optional<platform::http::Headers>& default_headers) {
  // The options are computed before client_from is entered, so a proxy URL error leaves here with
  // its own message, not wrapped in "failed to build HTTP client".
  return client_from(http_client_options(timeout, default_headers));
}

std::shared_ptr<HttpClient> default_http_client() {
  try {
    // Here the try covers both steps, so a bad proxy URL and a failed client build both become the
    // cause of the error below.
    return std::make_shared<StandardHttpClient>(client_from(http_client_options()));
  } catch (const Error& e) {
    throw Error("failed to build default HTTP client", e);
  }
}

namespace {
// Where the path of a URL ends: at its query or fragment.
std::size_t path_end(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t end = url.find_first_of("?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  return end == std::string_view::npos ? url.size() : end;
}
}  // namespace

std::string normalize_base_url(std::string_view url) {
  const std::size_t end = path_end(url);
  std::string_view path = url.substr(0, end);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (path.size() >= 3 && path.substr(path.size() - 3) == "/v1") path.remove_suffix(3);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path) + std::string(url.substr(end));
}

std::string join_url(std::string_view base, std::string_view path) {
  const std::size_t end = path_end(base);
  std::string out;
  out.reserve(base.size() + path.size());
  out += base.substr(0, end);
  out += path;
  out += base.substr(end);
  return out;
}

}  // namespace zuv::llm
