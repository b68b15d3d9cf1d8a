#include "llm/http_client.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "llm/request_body.hpp"
#include "platform/await.hpp"
#include "platform/event_loop.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

namespace {

constexpr std::string_view kHttpLog = "zuv::llm::http";

class ItemsSource : public ByteStream::Source {
 public:
  explicit ItemsSource(std::vector<ByteStream::Item> items) : items_(std::move(items)) {}
  ByteStream::Poll next(ByteStream::Item& out, platform::Deadline) override {
    if (pos_ >= items_.size()) return ByteStream::Poll::End;
    out = std::move(items_[pos_++]);
    return ByteStream::Poll::Item;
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
  Value v = Value::parse(body, nullptr, false);
  if (v.is_discarded()) return body;
  return loggable_body(v).dump(2, ' ', false, Value::error_handler_t::replace);
}

// A transport failure as a stream's error item tells it.
Error stream_error(const std::exception& e) {
  std::string text = fmt::format("Stream error: {}", e.what());
  const auto* z = dynamic_cast<const Error*>(&e);
  return z ? z->with_message(std::move(text)) : Error(std::move(text));
}

// The body of a 2xx streamed answer; a transport failure becomes one error item.
class ResponseSource : public ByteStream::Source {
 public:
  explicit ResponseSource(platform::http::StreamingResponse r) : r_(std::move(r)) {}
  ByteStream::Poll next(ByteStream::Item& out, platform::Deadline deadline) override {
    if (failed_) return ByteStream::Poll::End;
    std::string chunk;
    try {
      switch (r_.next_chunk(chunk, deadline)) {
        case platform::http::StreamingResponse::Next::Timeout:
          return ByteStream::Poll::Timeout;
        case platform::http::StreamingResponse::Next::End:
          return ByteStream::Poll::End;
        case platform::http::StreamingResponse::Next::Chunk:
          out = std::move(chunk);
          return ByteStream::Poll::Item;
      }
    } catch (const std::exception& e) {
      failed_ = true;
      out = stream_error(e);
      return ByteStream::Poll::Item;
    }
    return ByteStream::Poll::End;
  }

 private:
  platform::http::StreamingResponse r_;
  bool failed_ = false;
};

// A routed body's sink: the transfer's failure reaches it as the stream's error item.
class StreamErrorSink : public platform::http::BodySink {
 public:
  explicit StreamErrorSink(std::shared_ptr<platform::http::BodySink> inner) : inner_(std::move(inner)) {}
  bool on_chunk(std::string_view bytes) override { return inner_->on_chunk(bytes); }
  void on_end(const std::optional<Error>& error) override {
    inner_->on_end(error ? std::optional<Error>(stream_error(*error)) : std::nullopt);
  }
  bool consumer_gone() override { return inner_->consumer_gone(); }
  bool consumer_drives() const override { return inner_->consumer_drives(); }

 private:
  std::shared_ptr<platform::http::BodySink> inner_;
};

// Hands a stream's items to the sink until it ends, the sink's consumer goes
// away (asked while the stream is silent) or an error item ends it.
void feed_sink(ByteStream& stream, platform::http::BodySink& sink) {
  using namespace std::chrono_literals;
  for (;;) {
    ByteStream::Item item;
    ByteStream::Poll p = stream.next(item, platform::deadline_after(500ms));
    if (p == ByteStream::Poll::Timeout) {
      if (sink.consumer_gone()) return;
      continue;
    }
    if (p == ByteStream::Poll::End) return sink.on_end(std::nullopt);
    if (auto* bytes = std::get_if<std::string>(&item)) {
      if (!sink.on_chunk(*bytes)) return;
      continue;
    }
    return sink.on_end(std::get<Error>(item));
  }
}

platform::http::Request json_post(const std::string& url, HeaderList headers, const BodyText& body,
                                  const platform::CancellationToken* cancel) {
  platform::http::Request req;
  if (cancel) req.cancel = *cancel;
  req.method = "POST";
  req.url = url;
  if (!platform::http::find_header(headers, "content-type")) headers.emplace_back("content-type", "application/json");
  req.headers = std::move(headers);
  req.shared_body = body;
  return req;
}

std::uint16_t to_u16(int status) {
  return (status < 0 || status > 0xffff) ? std::uint16_t{500} : static_cast<std::uint16_t>(status);
}

bool plain_visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

ByteStream ByteStream::from_items(std::vector<Item> items) {
  return ByteStream(std::make_unique<ItemsSource>(std::move(items)));
}

std::optional<ByteStream::Item> ByteStream::next() {
  Item item;
  if (next(item, std::nullopt) != Poll::Item) return std::nullopt;
  return item;
}

ByteStream::Poll ByteStream::next(Item& out, platform::Deadline deadline) {
  if (!source_) return Poll::End;
  Poll p = source_->next(out, deadline);
  if (p == Poll::End) source_.reset();
  return p;
}

namespace {
BodyText text_of(const Value& body) { return std::make_shared<const std::string>(detail::wire_text(body)); }
}  // namespace

HttpResponse HttpClient::post(const std::string& url, HeaderList headers, const Value& body,
                              const platform::CancellationToken* cancel) {
  return post(url, std::move(headers), text_of(body), cancel);
}

StreamingHttpResponse HttpClient::post_streaming(const std::string& url, HeaderList headers, const Value& body,
                                                 const platform::CancellationToken* cancel) {
  return post_streaming(url, std::move(headers), text_of(body), cancel);
}

StreamingHttpResponse HttpClient::post_streaming_to(const std::string& url, HeaderList headers, const Value& body,
                                                    std::shared_ptr<platform::http::BodySink> sink,
                                                    const platform::CancellationToken* cancel) {
  return post_streaming_to(url, std::move(headers), text_of(body), std::move(sink), cancel);
}

namespace {

void log_post(const std::string& url, const BodyText& body) {
  if (platform::log::enabled(platform::log::Level::Debug))
    platform::log::debug(kHttpLog,
                         fmt::format("HTTP POST to {}: {}", platform::http::redact_url(url), loggable_text(*body)));
}

Error send_failure(std::string_view what, const std::string& url, const platform::http::SendError& e) {
  return Error(fmt::format("Failed to send {} to {}", what, platform::http::redact_url(url)), Error(e));
}

}  // namespace

HttpResponse StandardHttpClient::post(const std::string& url, HeaderList headers, const BodyText& body,
                                      const platform::CancellationToken* cancel) {
  log_post(url, body);
  auto req = json_post(url, std::move(headers), body, cancel);
  platform::http::Response resp;
  try {
    resp = client_.send(req);
  } catch (const platform::http::SendError& e) {
    throw send_failure("request", url, e);
  } catch (const platform::http::BodyError& e) {
    throw Error(e);
  }
  return HttpResponse{to_u16(resp.status), std::move(resp).text()};
}

platform::Async<HttpResponse> StandardHttpClient::post_async(const std::string& url, HeaderList headers,
                                                             const BodyText& body,
                                                             const platform::CancellationToken* cancel) {
  log_post(url, body);
  auto req = json_post(url, std::move(headers), body, cancel);
  platform::http::Response resp;
  try {
    resp = co_await client_.send_async(req);
  } catch (const platform::http::SendError& e) {
    throw send_failure("request", url, e);
  } catch (const platform::http::BodyError& e) {
    throw Error(e);
  }
  co_return HttpResponse{to_u16(resp.status), std::move(resp).text()};
}

StreamingHttpResponse HttpClient::post_streaming_to(const std::string& url, HeaderList headers, const BodyText& body,
                                                    std::shared_ptr<platform::http::BodySink> sink,
                                                    const platform::CancellationToken* cancel) {
  StreamingHttpResponse r = post_streaming(url, std::move(headers), body, cancel);
  const std::uint16_t status = effective_status(r.status);
  if (status < 200 || status > 299 || !sink) return r;
  // The task owns the stream: when it ends, the rest of the body is abandoned.
  platform::spawn_detached([stream = std::move(r.stream), sink = std::move(sink)]() mutable {
    feed_sink(stream, *sink);
  });
  r.stream = ByteStream();
  return r;
}

namespace {

// What a streamed answer's head tells.
StreamingHttpResponse head_of(int status, std::optional<std::string> retry_after) {
  StreamingHttpResponse out;
  out.status = to_u16(status);
  if (retry_after && plain_visible_ascii(*retry_after)) out.retry_after = std::move(retry_after);
  return out;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

StreamingHttpResponse open_streaming(const platform::http::Client& client, const std::string& url,
                                     HeaderList headers, const BodyText& body,
                                     const platform::CancellationToken* cancel, platform::http::BodyRoute route,
                                     platform::http::BodyDrive drive = platform::http::BodyDrive::OwnTask) {
  auto req = json_post(url, std::move(headers), body, cancel);
  std::optional<platform::http::StreamingResponse> resp;
  try {
    resp.emplace(client.send_streaming(req, std::move(route), drive));
  } catch (const platform::http::SendError& e) {
    throw send_failure("streaming request", url, e);
  }
  StreamingHttpResponse out = head_of(resp->status(), resp->header("retry-after"));
  if (resp->routed()) {
    // The body goes to the route's sink on the transfer's thread, or in the runs of its pump.
    out.pump = resp->take_pump();
  } else if (is_2xx(resp->status())) {
    out.stream = ByteStream(std::make_unique<ResponseSource>(std::move(*resp)));
  } else {
    try {
      out.error_body = resp->read_text();
    } catch (const std::exception&) {
      out.error_body.clear();
    }
  }
  return out;
}

}  // namespace

StreamingHttpResponse StandardHttpClient::post_streaming(const std::string& url, HeaderList headers,
                                                         const BodyText& body,
                                                         const platform::CancellationToken* cancel) {
  return open_streaming(client_, url, std::move(headers), body, cancel, {});
}

StreamingHttpResponse StandardHttpClient::post_streaming_to(const std::string& url, HeaderList headers,
                                                            const BodyText& body,
                                                            std::shared_ptr<platform::http::BodySink> sink,
                                                            const platform::CancellationToken* cancel) {
  const auto drive = sink && sink->consumer_drives() ? platform::http::BodyDrive::Caller
                                                     : platform::http::BodyDrive::OwnTask;
  platform::http::BodyRoute route = [sink = std::move(sink)](int status, const platform::http::Headers&)
      -> std::shared_ptr<platform::http::BodySink> {
    if (!sink || !is_2xx(status)) return nullptr;
    return std::make_shared<StreamErrorSink>(sink);
  };
  return open_streaming(client_, url, std::move(headers), body, cancel, std::move(route), drive);
}

platform::Async<HttpResponse> HttpClient::post_async(const std::string& url, HeaderList headers, const BodyText& body,
                                                     const platform::CancellationToken* cancel) {
  co_return co_await platform::on_blocking_pool([&] { return post(url, std::move(headers), body, cancel); });
}

platform::Async<StreamingHttpResponse> HttpClient::post_streaming_to_async(
    const std::string& url, HeaderList headers, const BodyText& body, std::shared_ptr<platform::http::BodySink> sink,
    const platform::CancellationToken* cancel) {
  StreamingHttpResponse r = co_await platform::on_blocking_pool(
      [&] { return post_streaming_to(url, std::move(headers), body, std::move(sink), cancel); });
  // Nobody here waits for the sink's output: a transfer left to its pump goes on by itself.
  r.pump = nullptr;
  co_return r;
}

namespace {

constexpr auto kConsumerCheck = std::chrono::milliseconds(500);

// Asks a sink, every kConsumerCheck on the loop it was made on, whether its
// consumer went away, and then aborts the response.
class ConsumerWatch final : public platform::LoopTimer {
 public:
  ConsumerWatch(platform::http::AsyncStreamingResponse& resp, platform::http::BodySink& sink)
      : loop_(platform::EventLoop::running()), resp_(resp), sink_(sink) {
    loop_.arm(*this, platform::Clock::now() + kConsumerCheck);
  }
  ~ConsumerWatch() override { loop_.disarm(*this); }
  ConsumerWatch(const ConsumerWatch&) = delete;
  ConsumerWatch& operator=(const ConsumerWatch&) = delete;

  void on_timer() override {
    if (sink_.consumer_gone()) return resp_.abort();
    loop_.arm(*this, platform::Clock::now() + kConsumerCheck);
  }

 private:
  platform::EventLoop& loop_;
  platform::http::AsyncStreamingResponse& resp_;
  platform::http::BodySink& sink_;
};

// Hands a 2xx body to the sink as it arrives, on the loop that sent its
// request, until it ends, the sink refuses a piece or its consumer goes away.
platform::Async<void> feed_sink_async(platform::http::AsyncStreamingResponse resp,
                                      std::shared_ptr<platform::http::BodySink> sink) {
  ConsumerWatch watch(resp, *sink);
  for (;;) {
    std::optional<std::string> chunk;
    std::optional<Error> failure;
    try {
      chunk = co_await resp.next_chunk();
    } catch (const Error& e) {
      failure = e;
    }
    if (failure || !chunk) {
      sink->on_end(failure);
      co_return;
    }
    if (!sink->on_chunk(*chunk)) co_return;
  }
}

}  // namespace

platform::Async<StreamingHttpResponse> StandardHttpClient::post_streaming_to_async(
    const std::string& url, HeaderList headers, const BodyText& body, std::shared_ptr<platform::http::BodySink> sink,
    const platform::CancellationToken* cancel) {
  auto req = json_post(url, std::move(headers), body, cancel);
  std::optional<platform::http::AsyncStreamingResponse> resp;
  try {
    resp.emplace(co_await client_.send_streaming_async(req));
  } catch (const platform::http::SendError& e) {
    throw send_failure("streaming request", url, e);
  }
  StreamingHttpResponse out = head_of(resp->status(), resp->header("retry-after"));
  if (is_2xx(resp->status())) {
    // The body is read on this loop, beside the caller and after it.
    if (sink) {
      auto routed = std::make_shared<StreamErrorSink>(std::move(sink));
      platform::spawn_here(feed_sink_async(std::move(*resp), std::move(routed)));
    }
    co_return out;
  }
  try {
    std::string bytes = co_await resp->read_all();
    out.error_body = platform::http::decode_text(bytes, resp->header("content-type").value_or(""));
  } catch (const std::exception&) {
    out.error_body.clear();
  }
  co_return out;
}

std::optional<std::string> first_non_empty_env(std::string_view first, std::string_view second) {
  for (std::string_view name : {first, second}) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !platform::is_valid_utf8(v)) continue;
    std::string_view t = platform::trim(v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

ExplicitProxyConfig proxy_config_from_env() {
  ExplicitProxyConfig c;
  c.http = first_non_empty_env("http_proxy", "HTTP_PROXY");
  c.https = first_non_empty_env("https_proxy", "HTTPS_PROXY");
  if (!c.https) c.https = c.http;
  return c;
}

platform::http::ClientOptions http_client_options(std::optional<std::chrono::milliseconds> timeout,
                                                  const std::optional<platform::http::Headers>& default_headers) {
  platform::http::ClientOptions opts;
  opts.timeout = timeout;
  // A caller that allows a longer whole exchange (an MCP server's tool time
  // limit) is not cut short by a silence shorter than that.
  if (timeout && *timeout > platform::http::default_idle_timeout()) opts.idle_timeout = timeout;
  if (default_headers) opts.default_headers = *default_headers;
  ExplicitProxyConfig proxy = proxy_config_from_env();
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
  return client_from(http_client_options(timeout, default_headers));
}

std::shared_ptr<HttpClient> default_http_client() {
  try {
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
  std::string out(base.substr(0, end));
  out += path;
  out += base.substr(end);
  return out;
}

}  // namespace zuv::llm
