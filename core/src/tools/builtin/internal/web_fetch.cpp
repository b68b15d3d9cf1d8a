/*
 * Fetches one http or https URL and returns its text as a tool output. execute checks the
 * arguments, builds a client for that call alone, streams the body into memory under a size cap,
 * then decodes and converts it on the work pool. Conversion of HTML steps down instead of failing:
 * Markdown, then plain text, then a fixed placeholder.
 */
#include "tools/builtin/internal/web_fetch.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/html_charset.hpp"
#include "platform/html_render.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace http = platform::http;

namespace {

constexpr std::uint64_t kDefaultTimeout = 30;
constexpr std::uint64_t kMaxTimeout = 120;
constexpr long kMaxRedirects = 10;
constexpr const char* kExampleUrl = "https://example.com/docs";

http::Client make_client(std::uint64_t timeout_secs) {
  http::ClientOptions opts;
  opts.proxy = http::proxy_config_from_environment();
  opts.max_redirects = kMaxRedirects;
  try {
    // A copy, because it is moved into the client; opts stays intact for the second attempt in the
    // catch branch.
    http::ClientOptions full = opts;
    full.timeout = std::chrono::milliseconds(timeout_secs * 1000);
    full.default_headers = {{"User-Agent", "zuv-code/0.7"}};
    return http::Client(std::move(full));
  } catch (const Error&) {
    return http::Client(std::move(opts));
  }
}

// The content-type header when it is visible ASCII and tabs only, else "".
std::string content_type_of(const http::AsyncStreamingResponse& r) {
  auto v = r.header("content-type");
  if (!v) return {};
  // One byte outside the range discards the whole value. The caller then sees "", which does not
  // contain text/html, so the body is returned unconverted.
  for (unsigned char c : *v)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return {};
  return *v;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  try {
    return platform::html::to_text(html, kWebFetchTextWidth);
  } catch (const Error&) {
    // This is returned as ordinary text, so execute wraps it in a successful output.
    return "[failed to parse HTML]";
  }
}

WebFetchTool::WebFetchTool()
    : BuiltinTool("web_fetch",
                  "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. 5MB "
                  "response size limit. Configurable timeout (max 120 seconds).") {}

Value WebFetchTool::parameters() const {
  Value format = property("string", "Optional. Output format. Default: markdown.");
  format["enum"] = Value::array({"markdown", "text", "html"});
  return arguments_schema(
      {{"url", property("string",
                        "Required. The URL to fetch content from. Must start with http:// or https://. Always "
                        "provide this exact field name: 'url'.")},
       {"format", std::move(format)},
       {"timeout", property("integer", "Optional. Timeout in seconds. Default: 30. Maximum: 120.")}},
      {"url"},
      Value::array({Value{{"url", kExampleUrl}},
                    Value{{"url", kExampleUrl}, {"format", "text"}, {"timeout", 15}}}));
}

platform::Async<ToolOutput> WebFetchTool::execute(const Value& arguments, const ToolContext& context) const {
  const std::string* url = string_arg(arguments, "url");
  if (!url) co_return ToolOutput::error(required_message("url"));
  if (!url->starts_with("http://") && !url->starts_with("https://"))
    co_return ToolOutput::error("URL must start with http:// or https://");
  const std::string* format_arg = string_arg(arguments, "format");
  std::string format = format_arg ? *format_arg : "markdown";
  // Without the argument this is 30, and 500 is cut to 120, so the product in make_client is at
  // most 120000 milliseconds.
  std::uint64_t timeout = std::min(unsigned_arg(arguments, "timeout").value_or(kDefaultTimeout), kMaxTimeout);
  // A zero limit has run out before the request starts (curl would read it as no limit at all).
  if (timeout == 0)
    co_return ToolOutput::error(
        fmt::format("Failed to fetch URL {}: Operation timed out after 0 milliseconds with 0 bytes received", *url));

  http::Client client = make_client(timeout);
  http::Request req;
  req.url = *url;
  req.cancel = context.cancel;
  // An optional, because the response is created inside the try block but is needed until the
  // conversion at the end.
  std::optional<http::AsyncStreamingResponse> response;
  try {
    response.emplace(co_await client.send_streaming(req));
  } catch (const Error& e) {
    co_return ToolOutput::error(fmt::format("Failed to fetch URL {}: {}", *url, e.message()));
  }
  if (response->status() < 200 || response->status() > 299)
    co_return ToolOutput::error(fmt::format("HTTP {} for URL: {}", http::status_display(response->status()), *url));
  std::string content_type = content_type_of(*response);

  std::string body;
  try {
    while (auto chunk = co_await response->next_chunk()) {
      body += *chunk;
      // Checked after each chunk, so a body of exactly 5242880 bytes passes. The size in the
      // message is what had arrived by then, not the full length of the response.
      if (body.size() > kWebFetchMaxBytes) {
        response->abort();
        co_return ToolOutput::error(
            fmt::format("Response too large: {} bytes (max: {} bytes)", body.size(), kWebFetchMaxBytes));
      }
    }
  } catch (const Error& e) {
    co_return ToolOutput::error(fmt::format("Failed to read response body: {}", e.message()));
  }
  // Parameters after the type do not matter: "text/html; charset=utf-8" matches. A response
  // without a usable content type counts as not HTML.
  const bool is_html = content_type.find("text/html") != std::string::npos;
  // Decoding and conversion are CPU work.
  co_return co_await platform::on_work_pool([&] {
    // The lambda borrows body, content_type and response from the coroutine, which stays suspended
    // on the co_await until the work is done.
    std::string text = platform::html::decode_page(body, content_type, is_html);
    body = {};
    // The format matters for HTML alone: a JSON body comes back decoded but unconverted even when
    // "markdown" was asked for. An unrecognised format name falls through to Markdown.
    if (format == "html" || !is_html) return ToolOutput::ok(std::move(text));
    if (format == "text") return ToolOutput::ok(html_to_text(text));
    try {
      return ToolOutput::ok(platform::html::to_markdown(text, response->url()));
    } catch (const Error&) {
      return ToolOutput::ok(html_to_text(text));
    }
  });
}

}  // namespace zuv::tools::builtin
